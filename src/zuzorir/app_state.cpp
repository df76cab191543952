#include "zuzorir/app_state.hpp"

namespace zz::app {

std::shared_ptr<AppState> new_app_state() { return std::make_shared<AppState>(); }

bool global_connection_status(AppState& state) {
    auto flag = state.lock()->is_connected;  // AppState lock first, then the flag's own
    return flag->get();
}

}  // namespace zz::app

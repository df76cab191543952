#pragma once
// The venue handlers of the WebSocket link and what each WebSocket session
// gets once its trade manager exists: the venue's order texts and the
// strategies' trade and market slots.
#include <memory>

namespace zz::connect {
struct ConnectionSettings;
}

namespace zz::app {

class AppState;

// Installs the handler factory and sets the session hook on `settings`.
void install_provider_wiring(connect::ConnectionSettings& settings, std::weak_ptr<AppState> state);

}  // namespace zz::app

#pragma once
// The local demo broker that `make run` starts beside the program: the
// environment names it (ZZ_DEMO_BROKER, the broker address host:port, and
// ZZ_DEMO_HISTORY_URL, its candle history base URL), and the command
// get_demo_broker hands both to the connection form, or null when unset.
#include <optional>
#include <string>

namespace zz::commands {
class Dispatcher;
}

namespace zz::connect {

struct DemoBrokerOffer {
    std::string address;
    std::string history_url;  // empty when not given
};

std::optional<DemoBrokerOffer> demo_broker_from_environment();

[[nodiscard]] bool register_demo_broker_command(commands::Dispatcher& d);

}  // namespace zz::connect

#include "account/connect/demo_broker.hpp"

#include <cstdlib>
#include <string_view>

#include "commands/invoke.hpp"
#include "records/json/core.hpp"

namespace zz::connect {
namespace {

std::string trimmed_setting(const char* name) {
    const char* v = std::getenv(name);
    std::string_view s = v ? v : "";
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

}  // namespace

std::optional<DemoBrokerOffer> demo_broker_from_environment() {
    DemoBrokerOffer offer{trimmed_setting("ZZ_DEMO_BROKER"), trimmed_setting("ZZ_DEMO_HISTORY_URL")};
    if (offer.address.empty()) return std::nullopt;
    return offer;
}

bool register_demo_broker_command(commands::Dispatcher& d) {
    return d.bind("get_demo_broker", [](const commands::CallArgs&) -> commands::CommandResult {
        const auto offer = demo_broker_from_environment();
        records::json::JsonWriter w;
        if (!offer) {
            w.null_value();
        } else {
            w.begin_object();
            w.key("address");
            w.string_value(offer->address);
            w.key("history_url");
            w.string_value(offer->history_url);
            w.end_object();
        }
        return w.take();
    });
}

}  // namespace zz::connect

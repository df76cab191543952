#pragma once
// The sign-in commands of a cTrader account: the OAuth code exchange and
// token refresh, the profile and the account list, each one HTTPS request
// whose JSON answer goes back unchanged.
#include <chrono>
#include <functional>
#include <string>

namespace zz::commands {
class Dispatcher;
}

namespace zz::ctrader {

struct OAuthSettings {
    std::string token_base;    // "/apps/token" is appended; https only
    std::string account_base;  // "/connect/profile", "/connect/tradingaccounts"; https only
    std::string client_id;
    std::string client_secret;
    std::string extra_ca_file;  // beside the system's roots
    std::chrono::milliseconds connect_limit{15'000};
    std::chrono::milliseconds total_limit{60'000};
};

// Binds ctrader_oauth_exchange, ctrader_refresh_token, ctrader_get_profile
// and ctrader_get_accounts; `settings` is read at every call.
[[nodiscard]] bool register_ctrader_oauth_commands(commands::Dispatcher& d, std::function<OAuthSettings()> settings);

}  // namespace zz::ctrader

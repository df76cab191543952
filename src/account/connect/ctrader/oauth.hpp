#pragma once
// The sign-in commands of a cTrader account: the OAuth code exchange and
// token refresh, the profile and the account list, each one HTTPS request
// whose JSON answer goes back unchanged; and the sign-in through the browser,
// whose tokens stay in the back end, sealed on disk.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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
    // The page the trader signs in on (https), and where it sends them back:
    // the program's own link.
    std::string authorize_url = "https://id.ctrader.com/my/settings/openapi/grantingaccess/";
    std::string redirect_uri = "zuzorir://ctrader/oauth";
    // The signed-in trader's tokens, sealed; empty: not kept.
    std::filesystem::path token_file;
};

// A new token pair from the OAuth service.
struct RefreshedTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;  // none: the old one stays good
    std::uint64_t expires_at = 0;              // ms since the epoch; 0 unknown
};

// The tokens of the signed-in trader as kept on disk (sealed with the
// program's text encryption). None: nobody signed in, or the file is unreadable.
std::optional<RefreshedTokens> load_signed_in_tokens(const std::filesystem::path& file);
std::expected<void, std::string> save_signed_in_tokens(const std::filesystem::path& file, const RefreshedTokens& t);

// Trades a refresh token for new tokens at the OAuth service and keeps them
// (when `cfg.token_file` is set).
std::expected<RefreshedTokens, std::string> refresh_ctrader_tokens(const OAuthSettings& cfg,
                                                                   const std::string& refresh_token);

// Binds ctrader_oauth_exchange, ctrader_refresh_token, ctrader_get_profile,
// ctrader_get_accounts, ctrader_sign_in_start and ctrader_sign_in_complete;
// `settings` is read at every call.
[[nodiscard]] bool register_ctrader_oauth_commands(commands::Dispatcher& d, std::function<OAuthSettings()> settings);

}  // namespace zz::ctrader

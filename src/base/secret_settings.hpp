#pragma once
// The program's own secret settings (environment or .env), in one list: child
// processes never inherit them and the logger never prints their values. A
// new secret setting joins `kSecretSettings`.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::base {

inline constexpr std::array<std::string_view, 11> kSecretSettings = {
    "ZZ_CTRADER_CLIENT_SECRET", "ZZ_HISTORY_STORAGE_SEED", "ZUZORIR_TBC_WRAPPING_KEY", "ZUZORIR_TBC_SIGNING_KEY",
    "ZUZORIR_KEY_SALT",         "ZUZORIR_DEVICE_IDENTITY", "MISTRAL_API_KEY",          "ZUZORIR_MISTRAL_FALLBACK_KEY",
    "ZZ_COMMUNITY_LOGIN_KEY",   "ZZ_BROKER_APP_KEY",       "ZZ_UPDATE_PUBLIC_KEY",
};

// A setting of `kSecretSettings`, or any other of the program's own ZUZORIR_*
// settings (kept from children as well).
bool is_secret_setting(std::string_view name);

// The process's environment ("NAME=value" entries) less the secret settings:
// what every child process is started with.
std::vector<std::string> child_environment();

// The names of the secret settings present in this process's environment:
// what a launcher that starts from the whole environment must unset.
std::vector<std::string> secret_names_in_environment();

// The values the secret settings have in this process now (empty ones left out).
std::vector<std::string> secret_setting_values();

// Moves the secret settings of `kSecretSettings` out of the process's
// environment into memory only this process reads: libraries that start
// their own children from the whole environment (the web view's processes)
// then pass none of them on. Called once at start, after ".env" is applied
// and before other threads read the environment.
void withdraw_secret_settings();

// A setting's value: the withdrawn value of a secret setting, else the
// environment's (nullopt when unset).
std::optional<std::string> setting(std::string_view name);

// The environment as the program was given it, withdrawn secrets included:
// what a new instance of the program itself starts with.
std::vector<std::string> own_environment();

}  // namespace zz::base

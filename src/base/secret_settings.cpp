#include "base/secret_settings.hpp"

extern char** environ;

namespace zz::base {

bool is_own_secret_setting(std::string_view name) {
    return name.starts_with("ZUZORIR_") || name == "MISTRAL_API_KEY";
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (is_own_secret_setting(entry.substr(0, eq))) continue;
        env.emplace_back(entry);
    }
    return env;
}

}  // namespace zz::base

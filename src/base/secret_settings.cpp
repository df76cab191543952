#include "base/secret_settings.hpp"

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace zz::base {

bool is_secret_setting(std::string_view name) {
    return name.starts_with("ZUZORIR_") ||
           std::find(kSecretSettings.begin(), kSecretSettings.end(), name) != kSecretSettings.end();
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (is_secret_setting(entry.substr(0, entry.find('=')))) continue;
        env.emplace_back(entry);
    }
    return env;
}

std::vector<std::string> secret_names_in_environment() {
    std::vector<std::string> names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (is_secret_setting(name)) names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> secret_setting_values() {
    std::vector<std::string> out;
    for (std::string_view name : kSecretSettings)
        if (const char* v = std::getenv(std::string(name).c_str()); v != nullptr && *v != '\0') out.emplace_back(v);
    return out;
}

}  // namespace zz::base

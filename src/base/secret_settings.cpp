/*
 * Keeps secret settings readable by the program while withholding them from its children.
 * withdraw_secret_settings moves the listed ones from the environment into a mutex-guarded map;
 * setting looks there first and in the environment second, and own_environment joins the two
 * again. child_environment filters by name, so its result is free of them before and after the
 * move.
 */
#include "base/secret_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

extern char** environ;

namespace zz::base {

namespace {

// Never destroyed: threads that still log while the process exits read it
// after the static destructors have run.
struct Withdrawn {
    std::mutex mutex;
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> values;
};
Withdrawn& withdrawn() {
    static auto* w = new Withdrawn;
    return *w;
}

}  // namespace

bool is_secret_setting(std::string_view name) {
    return name.starts_with("ZUZORIR_") ||
           std::find(kSecretSettings.begin(), kSecretSettings.end(), name) != kSecretSettings.end();
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' gives npos, and the whole entry then counts as the name.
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
    // setting takes the mutex itself on each pass, so this must not be called with it held.
    for (std::string_view name : kSecretSettings)
        if (auto v = setting(name); v && !v->empty()) out.push_back(std::move(*v));
    return out;
}

void withdraw_secret_settings() {
    auto& w = withdrawn();
    std::lock_guard lock(w.mutex);
    for (std::string_view name : kSecretSettings) {
        const std::string key(name);
        if (const char* v = std::getenv(key.c_str()); v != nullptr) {
            // The value is copied before unsetenv, as getenv's pointer refers to the environment.
            // A later call that finds the name set again replaces the stored value.
            w.values.insert_or_assign(key, std::string(v));
            ::unsetenv(key.c_str());
        }
    }
}

std::optional<std::string> setting(std::string_view name) {
    {
        auto& w = withdrawn();
        std::lock_guard lock(w.mutex);
        if (auto it = w.values.find(name); it != w.values.end()) return it->second;
    }
    if (const char* v = std::getenv(std::string(name).c_str()); v != nullptr) return std::string(v);
    return std::nullopt;
}

std::vector<std::string> own_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    auto& w = withdrawn();
    std::lock_guard lock(w.mutex);
    // A name set again since its withdrawal is already in env from the loop above; adding it here
    // would list it twice.
    for (const auto& [name, value] : w.values)
        if (std::getenv(name.c_str()) == nullptr) env.push_back(name + "=" + value);
    return env;
}

}  // namespace zz::base

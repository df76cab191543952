#pragma once
// The one environment helper of the tests: a private HOME, XDG folders and
// working folder for one test; everything is put back when the scope ends.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "data/paths/workspace.hpp"

namespace zz::testing {

class EnvScope {
public:
    EnvScope() {
        char tmpl[] = "/tmp/zz-env-XXXXXX";
        root_ = mkdtemp(tmpl);
        old_cwd_ = std::filesystem::current_path();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const char* v = getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "cwd");
        std::filesystem::current_path(root_ / "cwd");
        set("HOME", home().string());
        unset("XDG_CONFIG_HOME");
        unset("XDG_DATA_HOME");
    }
    ~EnvScope() {
        std::filesystem::current_path(old_cwd_);
        for (auto& [name, v] : saved_) {
            if (v) setenv(name.c_str(), v->c_str(), 1);
            else unsetenv(name.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

    std::filesystem::path root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path cwd() const { return root_ / "cwd"; }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        unsetenv(name.c_str());
    }

    static void write_file(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Writes the user-dirs file of the default configuration folder.
    void write_user_dirs(const std::string& text) const {
        write_file(home() / ".config" / "user-dirs.dirs", text);
    }

private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* v = getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }

    std::filesystem::path root_;
    std::filesystem::path old_cwd_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// A private HOME as a desktop session sets it up: XDG folders and a
// Documents folder named by user-dirs, with the cached workspace root reset
// on entry and exit.
class TempHome {
public:
    TempHome() {
        env_.set("XDG_CONFIG_HOME", (root() / ".config").string());
        env_.set("XDG_DATA_HOME", (root() / ".local/share").string());
        env_.set("XDG_CACHE_HOME", (root() / ".cache").string());
        std::filesystem::create_directories(documents());
        EnvScope::write_file(root() / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
        data::reset_workspace_root_for_tests();
    }
    ~TempHome() { data::reset_workspace_root_for_tests(); }

    std::filesystem::path root() const { return env_.home(); }
    std::filesystem::path documents() const { return root() / "Documents"; }
    std::filesystem::path product() const { return documents() / "Zuzorir"; }
    std::filesystem::path workspace() const { return product() / "trading"; }
    EnvScope& env() { return env_; }

private:
    EnvScope env_;
};

// Account-home lookups for `data::set_account_home_lookup_for_tests`: none
// (only HOME counts), or a fixed folder.
inline std::optional<std::filesystem::path> no_account_home() { return std::nullopt; }
inline std::optional<std::filesystem::path> fixed_account_home() { return std::filesystem::path("/account/home"); }

}  // namespace zz::testing

#include "data/paths/user_dirs.hpp"

#include "base/utf8.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace zz::data {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<fs::path> (*g_account_home_lookup)() = nullptr;

std::optional<fs::path> account_home() {
    if (g_account_home_lookup != nullptr) return g_account_home_lookup();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return fs::path(found->pw_dir);
}

std::optional<fs::path> absolute_env_dir(const char* name) {
    auto v = env_text(name);
    if (v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
    return std::nullopt;
}

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The file is written for a shell: a backslash keeps the next byte as it is.
std::string shell_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

void set_account_home_lookup_for_tests(std::optional<fs::path> (*lookup)()) {
    g_account_home_lookup = lookup;
}

std::optional<fs::path> home_dir() {
    if (auto h = env_text("HOME"); h && !h->empty()) return fs::path(*h);
    return account_home();
}

std::optional<fs::path> config_dir() {
    if (auto d = absolute_env_dir("XDG_CONFIG_HOME")) return d;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::optional<fs::path> data_dir() {
    if (auto d = absolute_env_dir("XDG_DATA_HOME")) return d;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> parse_user_dirs(std::string_view text, std::string_view name,
                                        const fs::path& home) {
    std::string key = "XDG_";
    key.append(name);
    key.append("_DIR");
    std::optional<fs::path> result;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim_blank(line.substr(0, eq)) != key) continue;
        std::string_view value = trim_blank(line.substr(eq + 1));
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        constexpr std::string_view kHome = "$HOME/";
        if (value == kHome) {
            // Pointing an entry at the home folder disables it.
            result.reset();
        } else if (value.starts_with(kHome)) {
            result = home / shell_unescape(value.substr(kHome.size()));
        } else if (value.starts_with('/')) {
            result = fs::path(shell_unescape(value));
        } else {
            result.reset();
        }
    }
    return result;
}

std::optional<fs::path> user_dir(std::string_view name) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    auto config = config_dir();
    if (!config) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return parse_user_dirs(text.str(), name, *home);
}

std::optional<fs::path> documents_dir() { return user_dir("DOCUMENTS"); }

std::string lossy_utf8(std::string_view s) { return base::utf8::lossy(s); }

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

}  // namespace zz::data

#pragma once
// The user's folders by the XDG rules: home, configuration, data and the
// documents folder named in "user-dirs.dirs". Every lookup reads the
// environment afresh; nothing here is cached.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zz::data {

// `HOME` when set and not empty, else the home folder of the user's account
// entry (when that is not empty); nothing otherwise.
std::optional<std::filesystem::path> home_dir();

// `XDG_CONFIG_HOME` when it is an absolute path, else ".config" in the home
// folder; nothing without either.
std::optional<std::filesystem::path> config_dir();

// `XDG_DATA_HOME` when it is an absolute path, else ".local/share" in the home
// folder; nothing without either.
std::optional<std::filesystem::path> data_dir();

// Reads the entry XDG_<name>_DIR from the text of a user-dirs file. The value
// must stand in double quotes and begin with "$HOME/" (relative to `home`) or
// "/"; "$HOME/" alone and every other form count as not set. Later lines win,
// as when the file is sourced by a shell.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view text,
                                                     std::string_view name,
                                                     const std::filesystem::path& home);

// The user directory `name` ("DOCUMENTS", ...) from "user-dirs.dirs" in the
// configuration folder; nothing when the home folder, the file or the entry is
// missing.
std::optional<std::filesystem::path> user_dir(std::string_view name);

// The documents folder: the DOCUMENTS user directory.
std::optional<std::filesystem::path> documents_dir();

// Replaces the account-entry lookup of `home_dir` (nullptr restores it); lets
// tests reach the "no home folder" cases.
void set_account_home_lookup_for_tests(std::optional<std::filesystem::path> (*lookup)());

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::string lossy_utf8(std::string_view bytes);

}  // namespace zz::data

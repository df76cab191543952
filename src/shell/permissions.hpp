#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the interface may ask of the shell's own facilities. The program's
// own commands are not listed: they are answered only for local pages.
namespace zz::shell {

struct CommandGrant {
    bool local_origin = true;               // pages the program serves itself
    std::string remote_pattern;             // for remote grants (none here)
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_ref;
};

struct ScopeLists {
    std::vector<std::string> allow_urls;  // glob patterns over the whole address
    std::vector<std::string> deny_urls;
};

struct InterfacePermissionSet {
    bool check_own_commands = false;
    std::map<std::string, std::vector<CommandGrant>> granted;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists> facility_scopes;
};

// The program's permission set, built once.
const InterfacePermissionSet& permission_set();

struct PermissionRequest {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    bool local_page = true;
    std::string_view page_url;
};

struct Admission {
    bool admitted = false;
    std::vector<const CommandGrant*> grants;
    std::string error;  // "Command {} not allowed by ACL" when refused
};

Admission admit(const InterfacePermissionSet& set, const PermissionRequest& req);

// "*" and "**" match any run of characters, "/" included; everything else
// matches itself, case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text);

// The address rules of the opener: deny lists first, then allow lists;
// nothing on success, else "Not allowed to open url {}{}".
std::optional<std::string> check_open_url(const InterfacePermissionSet& set, const Admission& adm,
                                          std::string_view url, std::optional<std::string_view> with);

// The shell facility's built-in rule for `open`.
std::optional<std::string> check_shell_open(std::string_view path);

}  // namespace zz::shell

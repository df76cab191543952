/*
 * Decides which commands a page may run and which addresses it may open, by matching globs against
 * one table built on first use. admit() picks the grants that fit a request's origin and labels,
 * and check_open_url() follows those grants to the scopes whose lists apply. Grants are passed on
 * as pointers into the set, so it must outlive an Admission and stay unchanged meanwhile.
 * check_shell_open() uses a fixed pattern instead of the table.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

namespace zz::shell {
namespace {

InterfacePermissionSet build() {
    InterfacePermissionSet set;
    static const char* const kGranted[] = {
#include "shell/granted_commands.inc"
    };
    CommandGrant plain;
    plain.window_patterns = {"*"};
    for (const char* key : kGranted) set.granted[key].push_back(plain);
    CommandGrant scoped = plain;
    // The number only ties this grant to the command_scopes entry below, so change both together.
    scoped.scope_ref = 2;
    set.granted["plugin:opener|open_url"].push_back(scoped);
    set.command_scopes[2] = ScopeLists{{"http://**", "https://**"}, {}};
    set.facility_scopes["opener"] = ScopeLists{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    return set;
}

bool glob_at(std::string_view p, std::string_view t) {
    while (!p.empty()) {
        if (p.front() == '*') {
            while (!p.empty() && p.front() == '*') p.remove_prefix(1);
            if (p.empty()) return true;
            // Tries each place the star's run could end: for "a*c" on "abcc" the rests "bcc" and
            // "cc" fail, then "c" matches.
            for (std::size_t i = 0; i <= t.size(); ++i)
                if (glob_at(p, t.substr(i))) return true;
            return false;
        }
        if (t.empty() || p.front() != t.front()) return false;
        p.remove_prefix(1);
        t.remove_prefix(1);
    }
    return t.empty();
}

}  // namespace

const InterfacePermissionSet& permission_set() {
    static const InterfacePermissionSet set = build();
    return set;
}

bool glob_match(std::string_view pattern, std::string_view text) { return glob_at(pattern, text); }

Admission admit(const InterfacePermissionSet& set, const PermissionRequest& req) {
    Admission out;
    const bool facility = req.command.starts_with("plugin:") && req.command.find('|') != std::string_view::npos;
    const bool needs_grant = facility || !req.local_page || set.check_own_commands;
    if (auto it = set.granted.find(std::string(req.command)); it != set.granted.end()) {
        for (const auto& g : it->second) {
            bool origin_fits = g.local_origin ? req.local_page
                                             : (!req.local_page && glob_match(g.remote_pattern, req.page_url));
            if (!origin_fits) continue;
            bool label_fits = false;
            // One matching label of either kind is enough; a grant with no patterns at all fits
            // nothing.
            for (const auto& w : g.webview_patterns) label_fits |= glob_match(w, req.webview_label);
            for (const auto& w : g.window_patterns) label_fits |= glob_match(w, req.window_label);
            if (label_fits) out.grants.push_back(&g);
        }
    }
    // An own command from a local page passes here without grants while check_own_commands is off.
    if (needs_grant && out.grants.empty()) {
        out.error = fmt::format("Command {} not allowed by ACL", req.command);
        return out;
    }
    out.admitted = true;
    return out;
}

std::optional<std::string> check_open_url(const InterfacePermissionSet& set, const Admission& adm,
                                          std::string_view url, std::optional<std::string_view> with) {
    std::vector<const ScopeLists*> scopes;
    for (const CommandGrant* g : adm.grants)
        if (g->scope_ref)
            if (auto it = set.command_scopes.find(*g->scope_ref); it != set.command_scopes.end())
                scopes.push_back(&it->second);
    if (auto it = set.facility_scopes.find("opener"); it != set.facility_scopes.end()) scopes.push_back(&it->second);
    const auto refused = fmt::format("Not allowed to open url {}{}", url, with ? fmt::format(" with {}", *with) : "");
    // Entries carry no program condition, so they apply only to requests
    // that name no program.
    const bool applies = !with.has_value();
    // All deny lists are read before any allow list, so a denial in one scope beats an allowance
    // in another.
    for (const ScopeLists* s : scopes)
        for (const auto& d : s->deny_urls)
            if (applies && glob_match(d, url)) return refused;
    for (const ScopeLists* s : scopes)
        for (const auto& a : s->allow_urls)
            if (applies && glob_match(a, url)) return std::nullopt;
    // Also the answer to every request that names a program, since no entry applies to it.
    return refused;
}

std::optional<std::string> check_shell_open(std::string_view path) {
    // Anchored only at the start, and .+ needs one more character after \w+: "tel:1" fails,
    // "tel:12" passes.
    static const std::string kExpr = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
    static const RE2 re(kExpr);
    if (RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), re)) return std::nullopt;
    return fmt::format("Scoped command argument at position {} was found, but failed regex validation {}", 0, kExpr);
}

}  // namespace zz::shell

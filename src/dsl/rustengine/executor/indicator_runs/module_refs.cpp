/*
 * Turns a textual module reference into either a built-in id or the path of a compiled file, and
 * prepares the parameters that go with it. Both lookups trim the reference and test for a built-in
 * prefix first, and only then ask for the workspace root and look at the disk. User values are
 * converted against the declared definitions into a typed list, which parameter_digest then hashes
 * together with the reference. Failures come back as message strings in std::expected, and no
 * state is kept between calls.
 */
#include "dsl/rustengine/executor/indicator_runs/module_refs.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "data/paths/workspace.hpp"

namespace zz::executor {

namespace {

// Length of the white-space code point at the start of `s`, 0 when none.
std::size_t space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq ? seq.size() : 0; };
    for (std::string_view seq : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                 "\xe2\x81\x9f", "\xe3\x80\x80"})
        if (auto n = is(seq)) return n;
    // U+2000 .. U+200A
    if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a)
        return 3;
    return 0;
}

// Tries the last one, two and three bytes, as no white-space code point here is longer in UTF-8.
// The whole tail must be one code point: for "a" followed by c2 a0, the single byte a0 matches
// nothing, then the two-byte tail matches and 2 is returned.
std::size_t space_suffix(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_prefix(s.substr(s.size() - n)) == n) return n;
    return 0;
}

// Only `text` is folded, and only its ASCII letters, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The search goes on after each hit, so inserted text is never scanned again. `from` must not be
// empty, or the position would never advance.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// A final link is not followed, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    return !ec;
}

// Compiled files come from the product folder (the workspace root's parent):
// a path with ".." or one that leads elsewhere, through links included, is
// refused before anything is read.
bool inside_product_folder(const std::filesystem::path& root, const std::string& candidate) {
    const std::filesystem::path p(candidate);
    // This has to look at the path as given, because canonicalising below would fold the ".."
    // parts away.
    for (const auto& part : p)
        if (part == "..") return false;
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(root.parent_path(), ec);
    if (ec) return false;
    // The weak form resolves links in the part that exists and accepts a missing tail, so a
    // candidate can be checked before it is known to exist.
    const auto real = std::filesystem::weakly_canonical(p, ec);
    if (ec) return false;
    auto b = base.begin();
    auto r = real.begin();
    // Whole components are compared, not characters: with a base of /a/prod, the path /a/prod/x
    // passes while /a/product/x does not. The loop ends with the base, so anything deeper is
    // accepted.
    for (; b != base.end(); ++b, ++r)
        if (r == real.end() || *r != *b) return false;
    return true;
}

}  // namespace

// The JSON library reports unsigned values as integers too, so the range is tested before a caller
// reads an int64: 9223372036854775807 passes, 9223372036854775808 does not.
bool is_int64(const nlohmann::json& v) {
    return v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
}

std::string trim_unicode(std::string_view text) {
    while (auto n = space_prefix(text)) text.remove_prefix(n);
    while (auto n = space_suffix(text)) text.remove_suffix(n);
    return std::string(text);
}

std::expected<std::string, std::string> resolve_module_path(std::string_view reference, const WorkspaceRootFn& root) {
    std::string trimmed = trim_unicode(reference);
    if (trimmed.size() >= 8 && (starts_with_ci(trimmed, "native::") || starts_with_ci(trimmed, "native:\\")))
        return replace_all(std::move(trimmed), "native:\\", "native::");
    // Both spellings end up with the native prefix: "builtin:\rsi" is changed by the inner call
    // and "builtin::rsi" by the outer one. Each prefix has nine characters, hence the length test.
    if (trimmed.size() > 8 && (starts_with_ci(trimmed, "builtin::") || starts_with_ci(trimmed, "builtin:\\")))
        return replace_all(replace_all(std::move(trimmed), "builtin:\\", "native::"), "builtin::", "native::");
    auto base = root ? root() : data::get_workspace_root();
    if (!base) return std::unexpected(fmt::format("Failed to initialize filesystem: {}", base.error()));
    const std::string candidate = data::join_workspace_path(*base, reference);
    // Checked ahead of the existence test, so a path outside gets this error whether or not a file
    // is there.
    if (!inside_product_folder(*base, candidate))
        return std::unexpected(fmt::format("TBC path is outside the product folder: {}", candidate));
    if (exists(candidate)) return candidate;
    // A candidate that already ends in ".tbc" is not given a second one; it is looked up again
    // unchanged and ends in the not-found error.
    const std::string with_ext = candidate.ends_with(".tbc") ? candidate : fmt::format("{}.tbc", candidate);
    if (exists(with_ext)) {
        // The name with ".tbc" may be a link of its own.
        if (!inside_product_folder(*base, with_ext))
            return std::unexpected(fmt::format("TBC path is outside the product folder: {}", with_ext));
        return with_ext;
    }
    return std::unexpected(fmt::format("TBC file not found: {}", candidate));
}

std::expected<std::string, std::string> find_workspace_indicator(std::string_view reference, const WorkspaceRootFn& root) {
    std::string trimmed = trim_unicode(reference);
    if (trimmed.size() >= 8 && (starts_with_ci(trimmed, "native::") || starts_with_ci(trimmed, "native:\\")))
        return replace_all(std::move(trimmed), "native:\\", "native::");
    auto base = root ? root() : data::get_workspace_root();
    if (!base) return std::unexpected(fmt::format("FS Error: {}", base.error()));
    std::string name(reference);
    {
        const std::filesystem::path p(name);
        const std::string last = p.filename().string();
        // Only the last path component counts, so "a/b/rsi" is looked up as "rsi" directly under
        // the indicators folder.
        if (!last.empty() && last != "." && last != "..") name = last;
    }
    std::filesystem::path path = *base / "indicators" / name;
    // An extension already there is replaced: "rsi.txt" becomes "rsi.tbc", whereas
    // resolve_module_path would append and try "rsi.txt.tbc".
    if (!path.string().ends_with(".tbc")) path.replace_extension("tbc");
    if (exists(path.string())) return path.string();
    return std::unexpected(fmt::format("Indicator not found in indicators/: {}", name));
}

// Walks the definitions, not the user's map, so user keys that match no definition are ignored.
// The first value of the wrong JSON type fails the whole call, and no partial list is returned.
std::expected<ParameterList, std::string> apply_user_parameters(std::span<const records::ParameterDefinition> defs,
                                                                const UserParams& user) {
    using records::ParameterType;
    namespace pv = records::parameter_value;
    ParameterList out;
    out.reserve(defs.size());
    for (std::size_t i = 0; i < defs.size(); ++i) {
        const auto& d = defs[i];
        const nlohmann::json* v = nullptr;
        if (!user.empty()) {
            // Positions count from zero, so "param_0" is the first declared parameter; it is
            // consulted only when the declared name is absent.
            if (auto it = user.find(d.name); it != user.end()) v = &it->second;
            else if (auto jt = user.find(fmt::format("param_{}", i)); jt != user.end()) v = &jt->second;
        }
        // A missing value is no error: the declared default is taken as it stands, without the
        // type checks below.
        if (!v) {
            out.emplace_back(d.name, d.default_value);
            continue;
        }
        switch (d.param_type) {
            case ParameterType::Int:
                if (!is_int64(*v)) return std::unexpected(fmt::format("Invalid integer for parameter '{}'", d.name));
                // Any int64 is accepted and only its low 32 bits are kept, so 4294967295 becomes
                // -1 and 4294967297 becomes 1. Going through unsigned types makes the cut
                // explicit.
                out.emplace_back(d.name, pv::Int{static_cast<std::int32_t>(static_cast<std::uint32_t>(
                                             static_cast<std::uint64_t>(v->get<std::int64_t>())))});
                break;
            case ParameterType::Double:
                // Integers count as numbers here, so a JSON 14 is taken as 14.0.
                if (!v->is_number()) return std::unexpected(fmt::format("Invalid double for parameter '{}'", d.name));
                out.emplace_back(d.name, pv::Double{v->get<double>()});
                break;
            case ParameterType::String:
                if (!v->is_string()) return std::unexpected(fmt::format("Invalid string for parameter '{}'", d.name));
                out.emplace_back(d.name, pv::String{v->get<std::string>()});
                break;
            case ParameterType::Bool:
                if (!v->is_boolean()) return std::unexpected(fmt::format("Invalid boolean for parameter '{}'", d.name));
                out.emplace_back(d.name, pv::Bool{v->get<bool>()});
                break;
            case ParameterType::Enum:
                // An enum value is held as text, so the integer 3 is stored as "3". It is not
                // compared with any list of choices here.
                if (v->is_string()) out.emplace_back(d.name, pv::Enum{v->get<std::string>()});
                else if (is_int64(*v)) out.emplace_back(d.name, pv::Enum{std::to_string(v->get<std::int64_t>())});
                else return std::unexpected(fmt::format("Invalid format for enum parameter '{}'", d.name));
                break;
            case ParameterType::Color:
                if (!v->is_string()) return std::unexpected(fmt::format("Invalid string for color parameter '{}'", d.name));
                out.emplace_back(d.name, pv::Color{v->get<std::string>()});
                break;
            case ParameterType::Timeframe:
                if (!v->is_string())
                    return std::unexpected(fmt::format("Invalid string for timeframe parameter '{}'", d.name));
                out.emplace_back(d.name, pv::Timeframe{v->get<std::string>()});
                break;
        }
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(64);
    // Two digits per byte with a leading zero, so the 32 bytes always give 64 characters.
    for (auto b : md) out += fmt::format("{:02x}", b);
    return out;
}

// Names and values are appended in list order, so the same parameters in another order give
// another digest. The list should therefore come in declaration order, as apply_user_parameters
// builds it.
std::string parameter_digest(std::string_view reference, const ParameterList& params) {
    std::vector<std::uint8_t> buf(reference.begin(), reference.end());
    auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        buf.insert(buf.end(), b, b + n);
    };
    for (const auto& [name, value] : params) {
        put(name.data(), name.size());
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                namespace pv = records::parameter_value;
                if constexpr (std::is_same_v<T, pv::Int>) {
                    const auto u = std::bit_cast<std::uint32_t>(x.value);
                    // Bytes go in lowest first by shifting, so the digest does not depend on the
                    // machine's byte order: 258 is added as 02 01 00 00.
                    for (int i = 0; i < 4; ++i) buf.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
                } else if constexpr (std::is_same_v<T, pv::Double>) {
                    // The bit pattern is hashed rather than a printed number, so no precision is
                    // lost; 0.0 and -0.0 therefore give different digests.
                    const auto u = std::bit_cast<std::uint64_t>(x.value);
                    for (int i = 0; i < 8; ++i) buf.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
                } else if constexpr (std::is_same_v<T, pv::Bool>) {
                    buf.push_back(x.value ? 1 : 0);
                } else {
                    // The remaining alternatives hold text, which is added byte for byte with no
                    // trimming or case folding.
                    put(x.value.data(), x.value.size());
                }
            },
            static_cast<const records::ParameterValue::variant&>(value));
    }
    return sha256_hex(buf);
}

}  // namespace zz::executor

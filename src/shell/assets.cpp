/*
 * Serves files from a table of Brotli-compressed assets. A request path goes through a hash lookup
 * with several fallbacks, then the match is decompressed into memory and given a content type.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstring>

#include "shell/asset_hash.hpp"

namespace zz::shell {

const PackedAsset* find_asset(const PackedTable& table, std::string_view path) {
    if (table.slot_count == 0) return nullptr;
    // The mask works as a modulo only if slot_count is a power of two: with 8 slots, hash 13 gives
    // 13 & 7 = 5. Only this slot is probed, so the table's seed must give each stored path a slot
    // of its own.
    const PackedAsset& slot = table.slots[asset_hash(table.seed, path) & (table.slot_count - 1)];
    // An unknown path also hashes to some slot, so the stored path must be compared.
    if (slot.path == nullptr || path != slot.path) return nullptr;
    return &slot;
}

std::string content_type_for(std::string_view path, std::string_view body) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"}, {".ttf", "font/ttf"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},
    }};
    // Suffixes are case-sensitive; a path matching none falls through to the checks on the body's
    // first bytes.
    for (const auto& [ext, type] : kTypes)
        if (path.ends_with(ext)) return std::string(type);
    if (body.starts_with("\x89PNG")) return "image/png";
    if (body.starts_with("<!DOCTYPE") || body.starts_with("<html")) return "text/html";
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const PackedTable& table, std::string_view path) {
    const std::string p(path);
    // For "/docs/" the tries are "/docs/", "/docs/.html", "/docs/index.html" and last
    // "/index.html", so an unknown path gets the root page if the table has one.
    const PackedAsset* a = find_asset(table, p);
    if (a == nullptr) a = find_asset(table, p + ".html");
    if (a == nullptr) a = find_asset(table, (p.ends_with("/") ? p.substr(0, p.size() - 1) : p) + "/index.html");
    if (a == nullptr) a = find_asset(table, "/index.html");
    if (a == nullptr) return std::nullopt;
    ServedAsset out;
    out.path = a->path;
    out.body.resize(a->plain_size);
    // Passed in as the buffer's capacity and overwritten with the decoded length; a result shorter
    // than plain_size is refused too.
    std::size_t size = out.body.size();
    if (BrotliDecoderDecompress(a->packed_size, a->data, &size, reinterpret_cast<std::uint8_t*>(out.body.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != a->plain_size)
        return std::nullopt;
    // Uses the matched path, not the requested one: "/about" served from "/about.html" becomes
    // text/html.
    out.content_type = content_type_for(out.path, out.body);
    return out;
}

}  // namespace zz::shell

#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zz::shell {

struct PackedAsset {
    const char* path;
    const unsigned char* data;
    std::size_t packed_size;
    std::size_t plain_size;
};

struct PackedTable {
    std::uint64_t seed;
    const PackedAsset* slots;
    std::size_t slot_count;  // a power of two
    std::size_t entry_count;
};

namespace packed {
extern const PackedTable kTable;
}

struct ServedAsset {
    std::string path;  // the entry that answered
    std::string body;  // decompressed
    std::string content_type;
};

// The exact entry for `path`, or nothing.
const PackedAsset* find_asset(const PackedTable& table, std::string_view path);

// The interface's lookup: the path, then with ".html", then with
// "/index.html", and finally "/index.html" itself.
std::optional<ServedAsset> serve_asset(const PackedTable& table, std::string_view path);

std::string content_type_for(std::string_view path, std::string_view body);

}  // namespace zz::shell

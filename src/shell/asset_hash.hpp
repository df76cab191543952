#pragma once
#include <cstdint>
#include <string_view>

namespace zz::shell {

// Seeded FNV-1a with a final mix; shared by the packer and the lookup.
constexpr std::uint64_t asset_hash(std::uint64_t seed, std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

}  // namespace zz::shell

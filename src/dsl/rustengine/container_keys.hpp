// Key record handed to sealing and opening `.tbc` files.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace zz::rustengine {

struct ContainerKeys {
  std::array<std::uint8_t, 32> wrapping_key{};
  std::array<std::uint8_t, 32> signing_key{};
  std::array<std::uint8_t, 32> reserved{};  // kept for a future key; unused

  // An all-zero key means "use the configured default".
  static bool supplied(const std::array<std::uint8_t, 32>& key) {
    return std::any_of(key.begin(), key.end(), [](std::uint8_t b) { return b != 0; });
  }
};
static_assert(sizeof(ContainerKeys) == 96);

}  // namespace zz::rustengine

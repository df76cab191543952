#pragma once
// Checks minisign signatures (Ed25519 over the file, or over its BLAKE2b-512
// digest for prehashed signatures) against one public key, the trusted
// comment included.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zz::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// A public key from the key line, the key file's text, or the Base64 of that
// text.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Checks `signature` (the text of a ".minisig" file) on `data`: the
// algorithm, the key id, the signature and the global signature over the
// trusted comment.
std::expected<void, std::string> verify_minisign(const PublicKey& key, std::string_view signature,
                                                 std::string_view data);

}  // namespace zz::updater

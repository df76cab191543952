#include "commands/text_crypto.hpp"
#include "base/secret_settings.hpp"

#include "base/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "records/binary.hpp"

namespace zz::commands {
namespace {

constexpr std::string_view kDefaultDeviceIdentity = "ZZR-DEVICE-IDENTITY-7f3a9c2e41b85d06e9a1";  // 40 chars
constexpr std::string_view kDefaultKeySalt = "zuzorir.text.salt.v1.c84e2a9f0b6d";                // 33 chars
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

std::string setting(const char* name, std::string_view fallback) {
    auto v = base::setting(name);
    return v && !v->empty() ? std::move(*v) : std::string(fallback);
}

struct Key {
    std::array<unsigned char, 32> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void derive_key(Key& key) {
    std::string material(setting("ZUZORIR_DEVICE_IDENTITY", kDefaultDeviceIdentity));
    material += setting("ZUZORIR_KEY_SALT", kDefaultKeySalt);
    SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key.bytes.data());
    OPENSSL_cleanse(material.data(), material.size());
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// The cipher takes its lengths as int: longer texts go through in pieces of
// at most `chunk` bytes. GCM is a stream mode, so each piece gives exactly its
// own length of output.
bool feed(EVP_CIPHER_CTX* ctx, Update update, const unsigned char* in, std::size_t size, unsigned char* out,
          std::size_t chunk) {
    chunk = std::clamp<std::size_t>(chunk, 1, detail::kCipherChunk);
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(chunk, size - done);
        int len = 0;
        if (update(ctx, out + done, &len, in + done, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(len) != piece)
            return false;
        done += piece;
    }
    return true;
}


}  // namespace

std::string base64_encode(std::string_view in) { return base::base64_encode(in); }

std::expected<std::string, std::string> base64_decode(std::string_view text) { return base::base64_decode(text); }

std::expected<std::string, std::string> encrypt_text(std::string_view plain) {
    return detail::encrypt_text(plain, detail::kCipherChunk);
}

std::expected<std::string, std::string> detail::encrypt_text(std::string_view plain, std::size_t chunk) {
    if (plain.empty()) return std::string();
    if (plain.size() > (std::size_t{1} << 36)) return std::unexpected(std::string("Encryption failed: aead::Error"));
    Key key;
    derive_key(key);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1)
        return std::unexpected(std::string("Cipher init failed: InvalidLength"));
    std::string out(kNonce + plain.size() + kTag, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(o, kNonce) != 1 || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), o) != 1)
        return std::unexpected(std::string("Encryption failed: aead::Error"));
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    if (!feed(ctx.get(), EVP_EncryptUpdate, in, plain.size(), o + kNonce, chunk))
        return std::unexpected(std::string("Encryption failed: aead::Error"));
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), o + kNonce + plain.size(), &len) != 1 || len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + plain.size()) != 1)
        return std::unexpected(std::string("Encryption failed: aead::Error"));
    return base64_encode(out);
}

std::expected<std::string, std::string> decrypt_text(std::string_view encrypted) {
    return detail::decrypt_text(encrypted, detail::kCipherChunk);
}

std::expected<std::string, std::string> detail::decrypt_text(std::string_view encrypted, std::size_t chunk) {
    if (encrypted.empty()) return std::string();
    auto raw = base64_decode(encrypted);
    if (!raw) return std::unexpected("Base64 decode failed: " + raw.error());
    if (raw->size() < kNonce) return std::unexpected(std::string("Invalid encrypted data format"));
    const std::string failed =
        "Decryption failed: aead::Error. This likely occurred if stored data was moved from another PC.";
    if (raw->size() < kNonce + kTag) return std::unexpected(failed);
    Key key;
    derive_key(key);
    auto* r = reinterpret_cast<unsigned char*>(raw->data());
    const std::size_t n = raw->size() - kNonce - kTag;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), r) != 1)
        return std::unexpected(std::string("Cipher init failed: InvalidLength"));
    std::string plain(n, '\0');
    int len = 0;
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    // The tag is set before finalising; OpenSSL compares it in constant time
    // and the plain bytes are released only when it matches.
    bool ok = feed(ctx.get(), EVP_DecryptUpdate, r + kNonce, n, p, chunk) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, r + kNonce + n) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), p + n, &len) == 1 && len == 0;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(failed);
    }
    if (auto bad = records::binary::check_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        // The codec's text names the fault after its own prefix.
        std::string cause = bad->message;
        if (auto colon = cause.find(": "); colon != std::string::npos) cause.erase(0, colon + 2);
        return std::unexpected("UTF8 conversion failed: " + cause);
    }
    return plain;
}

}  // namespace zz::commands

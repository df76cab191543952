#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.hpp"

namespace zz::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kMaxSignatureText = 16 * 1024;

// The lines of a text, without their line ends.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::strchr(" \t\r\n", s.front()) != nullptr) s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
    return s;
}

std::expected<PublicKey, std::string> key_from_line(std::string_view line) {
    auto raw = base::base64_decode(trim(line));
    if (!raw) return std::unexpected("the public key is not valid Base64: " + raw.error());
    if (raw->size() != 42) return std::unexpected(std::string("the public key has the wrong length"));
    if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("the public key is not an Ed25519 key"));
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

std::expected<PublicKey, std::string> key_from_file_text(std::string_view text) {
    const auto lines = split_lines(trim(text));
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) return key_from_line(lines[1]);
    if (lines.size() == 1) return key_from_line(lines[0]);
    return std::unexpected(std::string("the public key is not a minisign public key"));
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool ed25519_verify(const PublicKey& key, std::string_view sig, std::string_view msg) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
        return std::unexpected(std::string("BLAKE2b-512 is not available"));
    return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::unexpected(std::string("no update public key is configured"));
    // The configured form is the Base64 of the whole key file.
    if (auto decoded = base::base64_decode(text); decoded && trim(*decoded).starts_with(kUntrusted))
        return key_from_file_text(*decoded);
    return key_from_file_text(text);
}

std::expected<void, std::string> verify_minisign(const PublicKey& key, std::string_view signature,
                                                 std::string_view data) {
    if (signature.size() > kMaxSignatureText) return std::unexpected(std::string("the signature is too long"));
    const auto lines = split_lines(trim(signature));
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("the signature is not a minisign signature"));
    auto sig = base::base64_decode(trim(lines[1]));
    if (!sig) return std::unexpected("the signature is not valid Base64: " + sig.error());
    if (sig->size() != 74) return std::unexpected(std::string("the signature has the wrong length"));
    const std::string_view alg(sig->data(), 2);
    if (alg != "Ed" && alg != "ED") return std::unexpected(std::string("the signature algorithm is not supported"));
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected(std::string("the signature was made with another key"));
    const std::string_view ed_sig(sig->data() + 10, 64);
    std::string digest;
    std::string_view signed_part = data;
    if (alg == "ED") {
        auto d = blake2b512(data);
        if (!d) return std::unexpected(d.error());
        digest = std::move(*d);
        signed_part = digest;
    }
    if (!ed25519_verify(key, ed_sig, signed_part)) return std::unexpected(std::string("the signature does not match the file"));
    auto global = base::base64_decode(trim(lines[3]));
    if (!global) return std::unexpected("the global signature is not valid Base64: " + global.error());
    if (global->size() != 64) return std::unexpected(std::string("the global signature has the wrong length"));
    std::string comment_signed(ed_sig);
    comment_signed += lines[2].substr(kTrusted.size());
    if (!ed25519_verify(key, *global, comment_signed))
        return std::unexpected(std::string("the trusted comment does not match its signature"));
    return {};
}

}  // namespace zz::updater

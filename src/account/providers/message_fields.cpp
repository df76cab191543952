/*
 * Supplies the clock, the strict number readings and the message signature declared for the
 * handlers, reporting unusable values as nothing instead of throwing.
 */
#include "account/providers/message_fields.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>
#include <cmath>

namespace zz::providers {

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<double> decimal_text(const nlohmann::json& v) {
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be used up, so "1.5x" and "" give nothing. `from_chars` also accepts
    // "inf" and "nan", which the finite test turns away.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty() || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<double> decimal_field(const nlohmann::json& v) {
    if (v.is_string()) return decimal_text(v);
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

std::optional<double> positive_price(std::optional<double> v) {
    if (!v || !std::isfinite(*v) || !(*v > 0)) return std::nullopt;
    return v;
}

std::string hmac_sha256_hex(std::string_view secret, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // `n` receives the digest length, 32 bytes for SHA-256, so the hex text has 64 characters.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        // The high four bits come first: byte 0xAF is written "af".
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 15];
    }
    return hex;
}

}  // namespace zz::providers

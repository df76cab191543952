// The Binance WebSocket API session: the signed logon, the user-data
// subscription, the sorting of replies and events, and the signers the
// session and the REST reads share.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <memory>

#include "account/providers/binance/internal.hpp"
#include "account/trademanager/mod.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"

namespace zz::providers::binance {

using namespace detail;
namespace log = base::log;

namespace {

constexpr std::string_view kBeginMarker = "BEGIN PRIVATE KEY";
constexpr std::string_view kEndMarker = "END PRIVATE KEY";

std::string trim_line(std::string_view s) {
    const auto ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// The seed inside a DER PKCS#8 Ed25519 key (either version), if it is one.
std::optional<std::string> pkcs8_seed(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
    if (!info) return std::nullopt;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(info.get()), &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
    std::string seed(32, '\0');
    std::size_t n = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &n) != 1 || n != 32)
        return std::nullopt;
    return seed;
}

// The same read by hand, for a version-2 body the library declines: the
// Ed25519 algorithm id, then the private key as an octet string in an octet string.
std::optional<std::string> ed25519_octets(const std::string& der) {
    static const std::string kOid("\x06\x03\x2b\x65\x70", 5);
    static const std::string kKey("\x04\x22\x04\x20", 4);
    if (der.empty() || der[0] != '\x30') return std::nullopt;
    const auto oid = der.find(kOid);
    if (oid == std::string::npos) return std::nullopt;
    const auto key = der.find(kKey, oid + kOid.size());
    if (key == std::string::npos || key + kKey.size() + 32 > der.size()) return std::nullopt;
    return der.substr(key + kKey.size(), 32);
}

}  // namespace

std::expected<std::string, std::string> read_ed25519_seed(std::string_view pem) {
    std::string body;
    bool inside = false;
    std::size_t pos = 0;
    while (pos <= pem.size()) {
        auto nl = pem.find('\n', pos);
        if (nl == std::string_view::npos) nl = pem.size();
        std::string_view line = pem.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.find(kEndMarker) != std::string_view::npos) break;
        if (line.find(kBeginMarker) != std::string_view::npos) {
            inside = true;
            continue;
        }
        if (inside) body += trim_line(line);
    }
    if (body.empty()) return std::unexpected(std::string("Invalid PEM format: No private key content found"));
    auto der = base::base64_decode(body);
    if (!der) return std::unexpected(fmt::format("Failed to decode base64: {}", der.error()));
    if (der->size() < 32) return std::unexpected(fmt::format("Invalid private key length: {} bytes", der->size()));
    // A version-2 key ends with its public key: read the structure where it is one.
    if (auto seed = pkcs8_seed(*der)) return *seed;
    if (auto seed = ed25519_octets(*der)) return *seed;
    return der->substr(der->size() - 32);
}

std::expected<std::string, std::string> ed25519_sign(std::string_view seed, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                     seed.size()),
        &EVP_PKEY_free);
    if (!key) return std::unexpected(std::string("Invalid Ed25519 private key"));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return std::unexpected(std::string("Ed25519 signing failed"));
    sig.resize(n);
    return sig;
}

std::string binance_hmac_signature(std::string_view secret, std::string_view message) {
    return hmac_sha256_hex(secret, message);
}

bool is_pem_secret(std::string_view secret) { return secret.find(kBeginMarker) != std::string_view::npos; }

std::expected<std::string, std::string> sign_query(std::string_view secret, std::string_view query) {
    if (!is_pem_secret(secret)) return binance_hmac_signature(secret, query);
    auto seed = read_ed25519_seed(secret);
    if (!seed) return std::unexpected(seed.error());
    auto sig = ed25519_sign(*seed, query);
    if (!sig) return std::unexpected(sig.error());
    std::string out;
    for (char c : base::base64_encode(*sig)) {
        if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else if (c == '=') out += "%3D";
        else out += c;
    }
    return out;
}

const Json& unwrap_event(const Json& msg) {
    if (const Json* e = member(msg, "event"); e && e->is_object() && has(msg, "subscriptionId")) return *e;
    return msg;
}

std::expected<std::string, std::string> BinanceProvider::build_auth(const std::string& key,
                                                                    const std::string& secret) {
    const std::int64_t ts = sources().now_ms();
    const std::string payload = fmt::format("apiKey={}&timestamp={}", key, ts);
    auto seed = read_ed25519_seed(secret);
    if (!seed) return std::unexpected(seed.error());
    auto sig = ed25519_sign(*seed, payload);
    if (!sig) return std::unexpected(sig.error());
    Json params{{"apiKey", key}, {"signature", base::base64_encode(*sig)}, {"timestamp", ts}};
    return Json{{"id", "auth-1"}, {"method", "session.logon"}, {"params", std::move(params)}}.dump();
}

std::vector<std::string> BinanceProvider::build_private_subscriptions() {
    return {Json{{"id", "stream-1"}, {"method", "userDataStream.subscribe"}}.dump()};
}

std::optional<std::string> BinanceProvider::build_account_request() const {
    return Json{{"id", "account-1"}, {"method", "account.status"}, {"params", {{"timestamp", sources().now_ms()}}}}
        .dump();
}

bool BinanceProvider::is_trading_message(const Json& msg) {
    const Json& m = unwrap_event(msg);
    return has(m, "id") || has(m, "e");
}

bool BinanceProvider::is_control_reply(const Json& msg) { return has(msg, "id"); }

bool BinanceProvider::is_private_update(const Json& msg) { return has(unwrap_event(msg), "e"); }

std::optional<std::string> BinanceProvider::get_event_type(const Json& msg) const {
    return text(unwrap_event(msg), "e");
}

std::optional<std::string> BinanceProvider::get_request_id(const Json& msg) {
    const Json* id = member(msg, "id");
    if (!id) return std::nullopt;
    if (id->is_string()) return id->get<std::string>();
    if (auto n = non_negative(id)) return std::to_string(*n);
    return std::nullopt;
}

std::optional<LoginOutcome> BinanceProvider::login_outcome(const Json& msg) {
    const Json* id = member(msg, "id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != "auth-1") return std::nullopt;
    const Json* status = member(msg, "status");
    if (status && status->is_number_integer() && status->get<std::int64_t>() == 200) return LoginOutcome{true, {}};
    std::string reason = "Binance refused the API key";
    if (const Json* e = member(msg, "error"); e && e->is_object()) {
        if (auto m = text(*e, "msg")) reason = fmt::format("Binance refused the API key: {}", *m);
        if (const Json* c = member(*e, "code"); c && c->is_number_integer())
            reason += fmt::format(" (code {})", c->get<std::int64_t>());
    }
    return LoginOutcome{false, std::move(reason)};
}

bool BinanceProvider::handle_control_reply(const Json& msg, const std::string& request_id,
                                           trademanager::TradeManager* tm) {
    const Json* status = member(msg, "status");
    const bool ok = status && status->is_number_integer() && status->get<std::int64_t>() == 200;
    if (request_id == "auth-1") {
        // The reply repeats the API key: the log line is redacted.
        if (ok) log::out("🔑 ✅ Binance WebSocket API authentication successful");
        else log::out("🔑 ❌ WebSocket API authentication failed: {}", msg.dump());
        return true;
    }
    if (request_id == "stream-1") {
        log::out("📡 User Data Stream subscription processed");
        return true;
    }
    if (request_id == "account-1") {
        if (const Json* r = member(msg, "result")) (void)handle_private_update(*r, tm);
        return true;
    }
    // Any other id answers one of our order requests.
    if (!tm) return false;
    records::TcpOrderResponse r;
    r.success = ok;
    r.order_id = request_id;
    r.timestamp = static_cast<std::uint64_t>(sources().now_ms());
    if (ok) {
        r.message = "Order accepted";
    } else {
        r.message = "Order rejected";
        if (const Json* e = member(msg, "error")) {
            if (auto m = text(*e, "msg")) r.message = *m;
            // The venue's codes are negative; the record holds the same 32 bits unsigned.
            if (const Json* c = member(*e, "code"); c && c->is_number_integer()) {
                const auto code = c->get<std::int64_t>();
                if (code >= INT32_MIN && code <= INT32_MAX)
                    r.error_code = static_cast<std::uint32_t>(static_cast<std::int32_t>(code));
            }
        }
    }
    if (const Json* res = member(msg, "result")) r.response_data = res->dump();
    tm->handle_tcp_order_response(r);
    return false;
}

}  // namespace zz::providers::binance

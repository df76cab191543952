#include "updater/feed.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"

namespace zz::updater {
namespace {

constexpr std::size_t kMaxFeedDocument = 64 * 1024;
constexpr const char* kUserAgent = "Zuzorir-Updater";

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ident_ok(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

struct Parsed {
    std::string_view core[3];
    std::string_view pre;
};

std::optional<Parsed> parse_version(std::string_view v) {
    if (v.empty() || v.size() > 128) return std::nullopt;
    std::string_view rest = v;
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto id : split(rest.substr(plus + 1), '.'))
            if (!ident_ok(id)) return std::nullopt;
        rest = rest.substr(0, plus);
    }
    Parsed p;
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        p.pre = rest.substr(dash + 1);
        for (auto id : split(p.pre, '.'))
            if (!ident_ok(id)) return std::nullopt;
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (!all_digits(core[i]) || core[i].size() > 18 || (core[i].size() > 1 && core[i][0] == '0'))
            return std::nullopt;
        p.core[i] = core[i];
    }
    return p;
}

int compare_numeric(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the extra CA file to the store curl built from the system's.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

struct Transfer {
    CURL* h = nullptr;
    std::string body;
    std::uint64_t max = 0;
    bool too_big = false;
    bool bad_status = false;
    long status = 0;
    const ChunkFn* on_chunk = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        t->bad_status = true;
        t->status = status;
        return 0;
    }
    if (t->body.size() + len > t->max) {
        t->too_big = true;
        return 0;
    }
    t->body.append(data, len);
    if (t->on_chunk && *t->on_chunk) {
        curl_off_t total = -1;
        curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        (*t->on_chunk)(len, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
    }
    return len;
}

class HttpsFeed final : public UpdateFeed {
public:
    HttpsFeed(FeedSettings s, PublicKey key) : s_(std::move(s)), key_(key) {}

    std::expected<std::optional<Offer>, std::string> check() override {
        Transfer t;
        t.max = kMaxFeedDocument;
        auto r = get(s_.url, t, {}, std::chrono::seconds(60));
        if (!r) return std::unexpected(r.error());
        if (t.status == 204) return std::optional<Offer>{};
        return read_feed_document(t.body, s_.own_version);
    }

    std::expected<Downloaded, std::string> download(const Offer& offer, const ChunkFn& on_chunk,
                                                    const FinishFn& on_finish) override {
        Transfer t;
        t.max = s_.max_download;
        t.on_chunk = &on_chunk;
        auto r = get(offer.url, t, "application/octet-stream", std::chrono::seconds(0));
        if (!r) return std::unexpected(r.error());
        if (on_finish) on_finish();
        if (auto v = verify(offer.signature, t.body); !v)
            return std::unexpected("the signature of the download does not verify: " + v.error());
        return Downloaded{std::move(t.body), offer.signature};
    }

    std::expected<void, std::string> verify(std::string_view signature, std::string_view data) const override {
        return verify_minisign(key_, signature, data);
    }

private:
    std::expected<void, std::string> get(const std::string& url, Transfer& t, const char* accept,
                                         std::chrono::seconds total_limit) {
        global_init();
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
        if (!h) return std::unexpected(std::string("could not create an HTTP handle"));
        t.h = h.get();
        char err[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = nullptr;
        if (accept) headers = curl_slist_append(headers, fmt::format("Accept: {}", accept).c_str());
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, &curl_slist_free_all);
        curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(s_.connect_timeout.count()));
        curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(s_.stall_timeout.count()));
        if (total_limit.count() > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, static_cast<long>(total_limit.count()));
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h.get(), CURLOPT_USERAGENT, kUserAgent);
        if (!s_.extra_ca_file.empty()) {
            curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
            curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_DATA, &s_.extra_ca_file);
        }
        if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
        const CURLcode rc = curl_easy_perform(h.get());
        if (t.bad_status) return std::unexpected(fmt::format("Download request failed with status: {}", t.status));
        if (t.too_big) return std::unexpected(fmt::format("response larger than {} bytes", t.max));
        if (rc != CURLE_OK) return std::unexpected(std::string(err[0] != 0 ? err : curl_easy_strerror(rc)));
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &t.status);
        if (t.status < 200 || t.status > 299)
            return std::unexpected(fmt::format("Download request failed with status: {}", t.status));
        return {};
    }

    FeedSettings s_;
    PublicKey key_;
};

}  // namespace

bool is_valid_version(std::string_view v) { return parse_version(v).has_value(); }

int compare_versions(std::string_view a, std::string_view b) {
    const auto pa = parse_version(a), pb = parse_version(b);
    if (!pa || !pb) return a == b ? 0 : (a < b ? -1 : 1);
    for (int i = 0; i < 3; ++i)
        if (int c = compare_numeric(pa->core[i], pb->core[i]); c != 0) return c;
    if (pa->pre.empty() || pb->pre.empty()) return pa->pre.empty() == pb->pre.empty() ? 0 : (pa->pre.empty() ? 1 : -1);
    const auto ia = split(pa->pre, '.'), ib = split(pb->pre, '.');
    for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
        const bool na = all_digits(ia[i]), nb = all_digits(ib[i]);
        int c = 0;
        if (na && nb) c = compare_numeric(ia[i], ib[i]);
        else if (na != nb) c = na ? -1 : 1;
        else c = ia[i] < ib[i] ? -1 : (ia[i] == ib[i] ? 0 : 1);
        if (c != 0) return c;
    }
    return ia.size() == ib.size() ? 0 : (ia.size() < ib.size() ? -1 : 1);
}

std::expected<std::optional<Offer>, std::string> read_feed_document(std::string_view text,
                                                                    std::string_view own_version) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected(std::string("the update feed is not a JSON object"));
    for (const char* key : {"version", "url", "signature"})
        if (!doc.contains(key) || !doc[key].is_string())
            return std::unexpected(fmt::format("the update feed has no text `{}`", key));
    Offer o{doc["version"].get<std::string>(), doc["url"].get<std::string>(), {}};
    if (!is_valid_version(o.version)) return std::unexpected(std::string("the update feed offers an invalid version"));
    if (!o.url.starts_with("https://")) return std::unexpected(std::string("the update feed's download address is not https"));
    auto sig = base::base64_decode(doc["signature"].get<std::string>());
    if (!sig) return std::unexpected("the update feed's signature is not valid Base64: " + sig.error());
    o.signature = std::move(*sig);
    // Only a newer build is offered: a signed old one never comes back.
    const int c = compare_versions(o.version, own_version);
    if (c < 0) return std::optional<Offer>{};
    o.current = c == 0;
    return std::optional<Offer>(std::move(o));
}

std::expected<std::shared_ptr<UpdateFeed>, std::string> make_https_feed(FeedSettings settings) {
    if (settings.url.empty()) return std::unexpected(std::string("no update feed is configured"));
    if (!settings.url.starts_with("https://")) return std::unexpected(std::string("the update feed address is not https"));
    auto key = parse_public_key(settings.public_key);
    if (!key) return std::unexpected(key.error());
    return std::shared_ptr<UpdateFeed>(std::make_shared<HttpsFeed>(std::move(settings), *key));
}

}  // namespace zz::updater

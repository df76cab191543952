#include "account/connect/ctrader/oauth.hpp"

#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "account/connect/web_request.hpp"
#include "commands/invoke.hpp"
#include "runtime/runtime.hpp"

namespace zz::ctrader {
namespace {

struct Texts {
    const char* request;
    const char* parse;
    const char* status;
};
constexpr Texts kExchange{"Token exchange request failed: {}", "Failed to parse token response: {}",
                          "Token exchange failed ({}): {}"};
constexpr Texts kRefresh{"Token refresh request failed: {}", "Failed to parse refresh response: {}",
                         "Token refresh failed ({}): {}"};
constexpr Texts kProfile{"Get profile request failed: {}", "Failed to parse profile response: {}",
                         "Get profile failed ({}): {}"};
constexpr Texts kAccounts{"Get accounts request failed: {}", "Failed to parse accounts response: {}",
                          "Get accounts failed ({}): {}"};

constexpr std::size_t kMaxBody = 16u << 20;

// A copy of a secret that is overwritten before its memory goes back.
class Wiped {
public:
    explicit Wiped(std::string v) : v_(std::move(v)) {}
    ~Wiped() { OPENSSL_cleanse(v_.data(), v_.size()); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    std::string& get() { return v_; }

private:
    std::string v_;
};

void curl_once() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ok;
}

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

struct Body {
    std::string data;
    bool too_big = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* b = static_cast<Body*>(user);
    if (b->data.size() + size * n > kMaxBody) {
        b->too_big = true;
        return 0;
    }
    b->data.append(data, size * n);
    return size * n;
}

std::string escape(CURL* h, const std::string& v) {
    char* e = curl_easy_escape(h, v.data(), static_cast<int>(v.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

struct Request {
    std::string base;
    std::string path;
    // POST form fields in order; empty: a GET.
    std::vector<std::pair<std::string, std::string*>> form;
    std::optional<std::string> access_token;  // the GET's one query parameter
};

commands::CommandResult perform(const OAuthSettings& cfg, Request r, const Texts& t, bool error_pages) {
    using commands::fail;
    const auto request_failed = [&](std::string why) { return fail(fmt::vformat(t.request, fmt::make_format_args(why))); };
    if (!r.base.starts_with("https://")) return request_failed("the service address must use https");
    curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return request_failed("cannot create a request");
    std::string url = r.base + r.path;
    Wiped body("");
    if (r.access_token) url += "?access_token=" + escape(h.get(), *r.access_token);
    for (const auto& [name, value] : r.form) {
        if (!body.get().empty()) body.get() += '&';
        body.get() += escape(h.get(), name) + "=" + escape(h.get(), *value);
    }
    Wiped address(url);
    char err[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    if (!r.form.empty()) headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, &curl_slist_free_all);
    Body answer;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, address.get().c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_limit.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.total_limit.count()));
    if (!cfg.extra_ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &cfg.extra_ca_file);
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (!r.form.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.get().c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.get().size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A body that broke off after the status line is an unreadable body, not a lost request.
    const bool unreadable = rc != CURLE_OK && status != 0 &&
                            (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR);
    if (rc != CURLE_OK && !unreadable) {
        std::string why = err[0] != 0 ? err : curl_easy_strerror(rc);
        for (std::size_t p; (p = why.find(address.get())) != std::string::npos;)
            why.replace(p, address.get().size(), without_query(address.get()));
        return request_failed(std::move(why));
    }
    if (status >= 200 && status <= 299) {
        if (unreadable) return fail(fmt::vformat(t.parse, fmt::make_format_args("the body could not be read")));
        try {
            [[maybe_unused]] const auto checked = nlohmann::json::parse(answer.data);
        } catch (const nlohmann::json::exception& e) {
            std::string why = e.what();
            return fail(fmt::vformat(t.parse, fmt::make_format_args(why)));
        }
        // The service's own text: every member, in its order.
        return commands::CommandResult(std::move(answer.data));
    }
    const std::string code = fmt::format("{} {}", status, connect::reason_phrase(static_cast<unsigned>(status)));
    std::string text = unreadable ? std::string() : std::move(answer.data);
    if (error_pages && (text.find("<!DOCTYPE html>") != std::string::npos || text.size() > 200))
        text = fmt::format("Server returned an error page ({}). Check your internet or try again later.", code);
    return fail(fmt::vformat(t.status, fmt::make_format_args(code, text)));
}

using Body_ = std::function<commands::CommandResult(const commands::CallArgs&, const OAuthSettings&)>;

bool bind_command(commands::Dispatcher& d, std::string_view name, std::function<OAuthSettings()> settings, Body_ body) {
    return d.bind_async(name, [settings = std::move(settings), body = std::move(body)](
                                  commands::CallArgs a, std::function<void(commands::CommandResult)> done) {
        runtime::post_blocking([a = std::move(a), done = std::move(done), settings, body]() {
            done(body(a, settings()));
        });
    });
}

}  // namespace

bool register_ctrader_oauth_commands(commands::Dispatcher& d, std::function<OAuthSettings()> settings) {
    // The application pair is the configured one; clientId/clientSecret are
    // required by the interface's call but never sent.
    bool ok = bind_command(d, "ctrader_oauth_exchange", settings, [](const commands::CallArgs& a, const OAuthSettings& cfg) {
        std::string grant = "authorization_code", code = a.text("code"), redirect = a.text("redirectUri");
        Wiped id(cfg.client_id), secret(cfg.client_secret);
        return perform(cfg,
                       Request{cfg.token_base, "/apps/token",
                               {{"grant_type", &grant}, {"code", &code}, {"redirect_uri", &redirect},
                                {"client_id", &id.get()}, {"client_secret", &secret.get()}}},
                       kExchange, true);
    });
    ok = bind_command(d, "ctrader_refresh_token", settings, [](const commands::CallArgs& a, const OAuthSettings& cfg) {
             std::string grant = "refresh_token";
             Wiped refresh(a.text("refreshToken"));
             Wiped id(cfg.client_id), secret(cfg.client_secret);
             return perform(cfg,
                            Request{cfg.token_base, "/apps/token",
                                    {{"grant_type", &grant}, {"refresh_token", &refresh.get()},
                                     {"client_id", &id.get()}, {"client_secret", &secret.get()}}},
                            kRefresh, false);
         }) && ok;
    ok = bind_command(d, "ctrader_get_profile", settings, [](const commands::CallArgs& a, const OAuthSettings& cfg) {
             return perform(cfg, Request{cfg.account_base, "/connect/profile", {}, a.text("accessToken")}, kProfile,
                            false);
         }) && ok;
    ok = bind_command(d, "ctrader_get_accounts", settings, [](const commands::CallArgs& a, const OAuthSettings& cfg) {
             return perform(cfg, Request{cfg.account_base, "/connect/tradingaccounts", {}, a.text("accessToken")},
                            kAccounts, false);
         }) && ok;
    return ok;
}

}  // namespace zz::ctrader

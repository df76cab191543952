#include "account/connect/ctrader/oauth.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/url/parse.hpp>
#include <openssl/rand.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "account/connect/web_request.hpp"
#include "base/atomic_file.hpp"
#include "commands/invoke.hpp"
#include "commands/text_crypto.hpp"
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

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The tokens of a token answer; its own error words when it carries none.
std::expected<RefreshedTokens, std::string> tokens_of(const std::string& answer) {
    const auto j = nlohmann::json::parse(answer, nullptr, false);
    if (!j.is_object()) return std::unexpected(std::string("the answer holds no tokens"));
    const auto text_of = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    RefreshedTokens t;
    t.access_token = text_of("accessToken");
    if (t.access_token.empty()) {
        const std::string code = text_of("errorCode"), description = text_of("description");
        if (code.empty() && description.empty()) return std::unexpected(std::string("the answer holds no tokens"));
        return std::unexpected(description.empty() ? code : fmt::format("{} ({})", code, description));
    }
    if (auto r = text_of("refreshToken"); !r.empty()) t.refresh_token = std::move(r);
    if (auto it = j.find("expiresIn"); it != j.end() && it->is_number_unsigned())
        t.expires_at = now_ms() + it->get<std::uint64_t>() * 1000;
    return t;
}

std::string failure_text(const nlohmann::json& f) { return f.is_string() ? f.get<std::string>() : f.dump(); }

commands::CommandResult exchange_request(const OAuthSettings& cfg, std::string code, std::string redirect) {
    std::string grant = "authorization_code";
    Wiped id(cfg.client_id), secret(cfg.client_secret), held(std::move(code));
    return perform(cfg,
                   Request{cfg.token_base, "/apps/token",
                           {{"grant_type", &grant}, {"code", &held.get()}, {"redirect_uri", &redirect},
                            {"client_id", &id.get()}, {"client_secret", &secret.get()}}},
                   kExchange, true);
}

commands::CommandResult refresh_request(const OAuthSettings& cfg, const std::string& token) {
    std::string grant = "refresh_token";
    Wiped refresh(token);
    Wiped id(cfg.client_id), secret(cfg.client_secret);
    return perform(cfg,
                   Request{cfg.token_base, "/apps/token",
                           {{"grant_type", &grant}, {"refresh_token", &refresh.get()}, {"client_id", &id.get()},
                            {"client_secret", &secret.get()}}},
                   kRefresh, false);
}

// The sign-ins under way: each `state` the browser was sent with, good for
// ten minutes and for one return.
class SignIns {
public:
    std::string fresh() {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
        std::string state;
        for (unsigned char b : bytes) state += fmt::format("{:02x}", b);
        std::lock_guard l(m_);
        prune();
        if (pending_.size() >= 8) pending_.erase(pending_.begin());
        pending_.emplace_back(state, std::chrono::steady_clock::now() + std::chrono::minutes(10));
        return state;
    }
    // Takes the state when it is one of ours and still good.
    bool take(std::string_view state) {
        std::lock_guard l(m_);
        prune();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->first.size() == state.size() && CRYPTO_memcmp(it->first.data(), state.data(), state.size()) == 0) {
                pending_.erase(it);
                return true;
            }
        }
        return false;
    }

private:
    void prune() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(pending_, [&](const auto& p) { return p.second <= now; });
    }
    std::mutex m_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> pending_;
};

std::string query_joiner(const std::string& base) { return base.find('?') == std::string::npos ? "?" : "&"; }

commands::CommandResult sign_in_start(const OAuthSettings& cfg, SignIns& sign_ins) {
    using commands::fail;
    if (cfg.client_id.empty()) return fail("cTrader sign-in is not set up in this program (no application id)");
    if (!cfg.authorize_url.starts_with("https://")) return fail("cTrader sign-in needs an https sign-in page");
    const std::string state = sign_ins.fresh();
    if (state.empty()) return fail("cTrader sign-in could not start: no random state");
    curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return fail("cTrader sign-in could not start");
    const std::string url = fmt::format("{}{}client_id={}&redirect_uri={}&scope=trading&product=web&state={}",
                                        cfg.authorize_url, query_joiner(cfg.authorize_url),
                                        escape(h.get(), cfg.client_id), escape(h.get(), cfg.redirect_uri), state);
    return commands::ok_json(nlohmann::json{{"url", url}});
}

// The link the browser came back with: its state checked, its code traded
// for tokens (kept sealed), then the trader's accounts to choose from.
commands::CommandResult sign_in_complete(const OAuthSettings& cfg, SignIns& sign_ins, const std::string& link) {
    using commands::fail;
    auto parsed = boost::urls::parse_uri(link);
    const auto redirect = boost::urls::parse_uri(cfg.redirect_uri);
    if (!parsed || !redirect || parsed->scheme() != redirect->scheme() ||
        parsed->encoded_host() != redirect->encoded_host() || parsed->encoded_path() != redirect->encoded_path())
        return fail("This link is not the cTrader sign-in coming back");
    std::optional<std::string> state, code, error, error_description;
    for (const auto& p : parsed->params()) {
        if (!p.has_value) continue;
        if (p.key == "state") state = p.value;
        else if (p.key == "code") code = p.value;
        else if (p.key == "error") error = p.value;
        else if (p.key == "error_description") error_description = p.value;
    }
    // A link nobody asked for (or one that came back twice) is refused before anything is sent.
    if (!state || !sign_ins.take(*state))
        return fail("The cTrader sign-in could not be checked: sign in again from the program");
    Wiped held(code.value_or(""));
    if (error || held.get().empty())
        return fail(fmt::format("cTrader sign-in was not completed: {}",
                                error_description.value_or(error.value_or("no authorization code came back"))));
    auto exchanged = exchange_request(cfg, held.get(), cfg.redirect_uri);
    if (!exchanged) return std::unexpected(exchanged.error());
    auto tokens = tokens_of(*exchanged);
    OPENSSL_cleanse(exchanged->data(), exchanged->size());
    if (!tokens) return fail(fmt::format("cTrader sign-in failed: {}", tokens.error()));
    if (!cfg.token_file.empty())
        if (auto saved = save_signed_in_tokens(cfg.token_file, *tokens); !saved)
            return fail(fmt::format("cTrader sign-in could not be kept: {}", saved.error()));
    Wiped access(tokens->access_token);
    auto accounts = perform(cfg, Request{cfg.account_base, "/connect/tradingaccounts", {}, access.get()}, kAccounts, false);
    OPENSSL_cleanse(tokens->access_token.data(), tokens->access_token.size());
    if (tokens->refresh_token) OPENSSL_cleanse(tokens->refresh_token->data(), tokens->refresh_token->size());
    if (!accounts) return std::unexpected(accounts.error());
    const auto j = nlohmann::json::parse(*accounts, nullptr, false);
    nlohmann::json list = nlohmann::json::array();
    if (j.is_object() && j.contains("data") && j["data"].is_array())
        for (const auto& a : j["data"])
            if (a.is_object() && !a.value("deleted", false) && a.contains("accountId")) list.push_back(a);
    return commands::ok_json(list);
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

std::optional<RefreshedTokens> load_signed_in_tokens(const std::filesystem::path& file) {
    auto sealed = base::read_whole_file(file);
    if (!sealed) return std::nullopt;
    auto plain = commands::decrypt_text(*sealed);
    if (!plain) return std::nullopt;
    Wiped text(std::move(*plain));
    const auto j = nlohmann::json::parse(text.get(), nullptr, false);
    if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) return std::nullopt;
    RefreshedTokens t;
    t.access_token = j["access_token"].get<std::string>();
    if (j.contains("refresh_token") && j["refresh_token"].is_string()) t.refresh_token = j["refresh_token"].get<std::string>();
    if (j.contains("expires_at") && j["expires_at"].is_number_unsigned()) t.expires_at = j["expires_at"].get<std::uint64_t>();
    return t;
}

std::expected<void, std::string> save_signed_in_tokens(const std::filesystem::path& file, const RefreshedTokens& t) {
    nlohmann::json j{{"access_token", t.access_token}, {"expires_at", t.expires_at}};
    if (t.refresh_token) j["refresh_token"] = *t.refresh_token;
    Wiped plain(j.dump());
    auto sealed = commands::encrypt_text(plain.get());
    if (!sealed) return std::unexpected(sealed.error());
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    return base::write_file_locked(file, *sealed);
}

std::expected<RefreshedTokens, std::string> refresh_ctrader_tokens(const OAuthSettings& cfg,
                                                                   const std::string& refresh_token) {
    auto answer = refresh_request(cfg, refresh_token);
    if (!answer) return std::unexpected(failure_text(answer.error()));
    auto tokens = tokens_of(*answer);
    OPENSSL_cleanse(answer->data(), answer->size());
    if (!tokens) return tokens;
    if (!cfg.token_file.empty()) {
        RefreshedTokens kept = *tokens;
        if (!kept.refresh_token) kept.refresh_token = refresh_token;
        if (auto saved = save_signed_in_tokens(cfg.token_file, kept); !saved)
            return std::unexpected(fmt::format("the new tokens could not be kept: {}", saved.error()));
    }
    return tokens;
}

bool register_ctrader_oauth_commands(commands::Dispatcher& d, std::function<OAuthSettings()> settings) {
    auto sign_ins = std::make_shared<SignIns>();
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
             return refresh_request(cfg, a.text("refreshToken"));
         }) && ok;
    ok = bind_command(d, "ctrader_sign_in_start", settings, [sign_ins](const commands::CallArgs&, const OAuthSettings& cfg) {
             return sign_in_start(cfg, *sign_ins);
         }) && ok;
    ok = bind_command(d, "ctrader_sign_in_complete", settings,
                      [sign_ins](const commands::CallArgs& a, const OAuthSettings& cfg) {
                          return sign_in_complete(cfg, *sign_ins, a.text("link"));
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

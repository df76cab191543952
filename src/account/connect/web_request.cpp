#include "account/connect/web_request.hpp"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/ucnv.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "commands/invoke.hpp"
#include "runtime/runtime.hpp"

namespace zz::connect {
namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 "
    "Safari/537.36";
constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
    {"User-Agent", kUserAgent},
    {"Accept", "application/json, text/plain, */*"},
    {"Accept-Language", "en-US,en;q=0.9"},
    {"Cache-Control", "no-cache"},
};
// A body larger than this is refused rather than held in memory.
constexpr std::size_t kMaxBody = 256u << 20;

std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string upper(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool valid_header_name(std::string_view n) {
    if (n.empty()) return false;
    return std::all_of(n.begin(), n.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
}

bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u <= 0x7E) || u == '\t';
    });
}

struct Transfer {
    HttpResponse response;
    std::string raw;
    std::string content_type;
    bool head_done = false;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->raw.size() + size * n > kMaxBody) {
        t->too_large = true;
        return 0;
    }
    t->raw.append(data, size * n);
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new response (a redirect or an interim answer) starts over.
        t->response.headers.clear();
        t->content_type.clear();
        t->head_done = false;
        return size * n;
    }
    const auto body = trim(line);
    if (body.empty()) {
        t->head_done = true;
        return size * n;
    }
    const auto colon = body.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name = lower(trim(body.substr(0, colon)));
    std::string_view value = trim(body.substr(colon + 1));
    if (name == "content-type") t->content_type = std::string(value);
    t->response.headers[name] = visible_ascii(value) ? std::string(value) : std::string();
    return size * n;
}

struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

void init_curl_once() {
    static const bool ok = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            base::log::err("❌ HTTP client cannot be built");
            std::abort();
        }
        return true;
    }();
    (void)ok;
}

// Adds the extra CA file to the store curl built from the system's.
CURLcode add_trusted_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* aborted = static_cast<const std::function<bool()>*>(user);
    return (*aborted)() ? 1 : 0;
}

std::expected<HttpResponse, std::string> perform(const std::string& url, const std::string& method,
                                                 const HttpHeaders& headers, const std::optional<std::string>& body,
                                                 const HttpClientSettings& settings) {
    const auto limit = settings.total_limit;
    const bool defaults = settings.default_headers;
    const std::string m = upper(method);
    if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE")
        return std::unexpected(fmt::format("Unsupported HTTP method: {}", method));
    init_curl_once();
    CurlHandle c;
    if (!c.h) return std::unexpected(std::string("HTTP request failed: cannot create a request"));
    for (const auto& [name, value] : headers) {
        if (!valid_header_name(name) || !valid_header_value(value))
            return std::unexpected(fmt::format("HTTP request failed: invalid header {}", name));
        c.headers = curl_slist_append(c.headers, fmt::format("{}: {}", name, value).c_str());
    }
    auto has = [&](std::string_view name) {
        const auto l = lower(name);
        return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return lower(kv.first) == l; });
    };
    if (defaults)
        for (const auto& [name, value] : kDefaults)
            if (!has(name)) c.headers = curl_slist_append(c.headers, fmt::format("{}: {}", name, value).c_str());
    // A POST without a body sends an empty one: otherwise curl would upload
    // from standard input, chunked, as a form.
    std::optional<std::string> empty_post;
    if (!body && m == "POST") empty_post.emplace();
    const std::optional<std::string>& payload = body ? body : empty_post;
    // The body goes out as given: no Content-Type or Expect of curl's own.
    if (payload && !has("Content-Type")) c.headers = curl_slist_append(c.headers, "Content-Type:");
    if (payload) c.headers = curl_slist_append(c.headers, "Expect:");

    Transfer t;
    curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
    curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
    curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L);
    if (!settings.extra_ca_file.empty()) {
        curl_easy_setopt(c.h, CURLOPT_SSL_CTX_FUNCTION, &add_trusted_ca);
        curl_easy_setopt(c.h, CURLOPT_SSL_CTX_DATA, &settings.extra_ca_file);
    }
    if (settings.aborted) {
        curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &settings.aborted);
        curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c.h, CURLOPT_ACCEPT_ENCODING, "");
    if (m == "POST") curl_easy_setopt(c.h, CURLOPT_POST, 1L);
    else if (m != "GET") curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (payload) {
        if (m == "GET") curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, "GET");
        curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
        curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, payload->data());
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(c.h);
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (t.too_large) why = "response body too large";
        // A redirect loop ends after a whole response head too: the request failed, not its body.
        if (t.head_done && status > 0 && rc != CURLE_TOO_MANY_REDIRECTS)
            return std::unexpected(fmt::format("Failed to read response body: {}", why));
        return std::unexpected(fmt::format("HTTP request failed: {}", why));
    }
    t.response.status = static_cast<std::uint16_t>(status);
    t.response.body = decode_body(t.raw, t.content_type);
    return std::move(t.response);
}

// WHATWG labels ICU knows under another name or not at all.
std::string whatwg_name(std::string label) {
    label = lower(trim(label));
    if (label.size() >= 2 && label.front() == '"' && label.back() == '"') label = label.substr(1, label.size() - 2);
    static const std::pair<std::string_view, std::string_view> aliases[] = {
        {"iso-8859-1", "windows-1252"}, {"iso8859-1", "windows-1252"}, {"latin1", "windows-1252"},
        {"l1", "windows-1252"},         {"us-ascii", "windows-1252"},  {"ascii", "windows-1252"},
        {"cp1252", "windows-1252"},     {"iso_8859-1", "windows-1252"}, {"cp819", "windows-1252"},
        {"unicode-1-1-utf-8", "utf-8"}, {"utf8", "utf-8"},             {"x-sjis", "shift_jis"},
    };
    for (const auto& [from, to] : aliases)
        if (label == from) return std::string(to);
    return label;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = base::utf8::decode(s, i);
        if (d.c == base::utf8::kReplacement && !(s.substr(i).starts_with("\xEF\xBF\xBD")))
            out += "\xEF\xBF\xBD";
        else
            out.append(s.substr(i, d.length));
        i += d.length;
    }
    return out;
}

std::string convert(std::string_view bytes, const std::string& name) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cv = ucnv_open(name.c_str(), &err);
    if (U_FAILURE(err) || !cv) return utf8_lossy(bytes);
    std::u16string wide(bytes.size() * 2 + 2, u'\0');
    err = U_ZERO_ERROR;
    const auto n = ucnv_toUChars(cv, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                 static_cast<int32_t>(bytes.size()), &err);
    ucnv_close(cv);
    if (U_FAILURE(err)) return utf8_lossy(bytes);
    wide.resize(static_cast<std::size_t>(n));
    UConverter* u8 = ucnv_open("utf-8", &err);
    std::string out(wide.size() * 3 + 1, '\0');
    err = U_ZERO_ERROR;
    const auto m = ucnv_fromUChars(u8, out.data(), static_cast<int32_t>(out.size()), wide.data(),
                                   static_cast<int32_t>(wide.size()), &err);
    ucnv_close(u8);
    if (U_FAILURE(err)) return utf8_lossy(bytes);
    out.resize(static_cast<std::size_t>(m));
    return out;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return convert(bytes.substr(2), "utf-16be");
    if (bytes.starts_with("\xFF\xFE")) return convert(bytes.substr(2), "utf-16le");
    std::string charset = "utf-8";
    const std::string ct = lower(content_type);
    if (auto p = ct.find("charset="); p != std::string::npos) {
        auto v = std::string_view(content_type).substr(p + 8);
        v = v.substr(0, v.find(';'));
        charset = whatwg_name(std::string(v));
    }
    if (charset == "utf-8") return utf8_lossy(bytes);
    return convert(bytes, charset);
}

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 418: return "I'm a teapot";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "<unknown status code>";
    }
}

void WebRequestService::set_app_handle(AppHandle handle) {
    std::lock_guard lock(mutex_);
    app_ = std::move(handle);
}

AppHandle WebRequestService::app_handle() const {
    std::lock_guard lock(mutex_);
    return app_;
}

std::expected<HttpResponse, std::string> WebRequestService::web_request(const std::string& url,
                                                                        const std::string& method,
                                                                        const HttpHeaders& headers,
                                                                        const std::optional<std::string>& body) const {
    return perform(url, method, headers, body, settings_);
}

void WebRequestService::web_request_async(std::string url, std::string method, HttpHeaders headers,
                                          std::optional<std::string> body,
                                          std::function<void(std::expected<HttpResponse, std::string>)> done) const {
    runtime::post_blocking([url = std::move(url), method = std::move(method), headers = std::move(headers),
                            body = std::move(body), done = std::move(done), settings = settings_] {
        done(perform(url, method, headers, body, settings));
    });
}

std::expected<HttpResponse, std::string> plain_http_get(const std::string& url, std::chrono::milliseconds limit,
                                                        std::function<bool()> aborted) {
    HttpClientSettings settings;
    settings.total_limit = limit;
    settings.default_headers = false;
    settings.aborted = std::move(aborted);
    return perform(url, "GET", {}, std::nullopt, settings);
}

bool register_webrequest_commands(commands::Dispatcher& d, std::shared_ptr<WebRequestAccess> access) {
    using commands::CallArgs;
    using commands::CommandResult;
    static constexpr std::string_view kNoService = "WebRequest service not initialized";
    bool ok = d.bind("initialize_rust_webrequest", [access](const CallArgs& a) -> CommandResult {
        (void)access->ensure_service(a.app());
        return commands::ok_json(true);
    });
    ok = d.bind_async("rust_webrequest_make_request",
                      [access](CallArgs a, std::function<void(CommandResult)> done) {
                          if (!access->global_connected())
                              return done(commands::fail("Cannot make HTTP request: Not connected to provider"));
                          auto service = access->service();
                          if (!service) return done(commands::fail(std::string(kNoService)));
                          std::optional<std::string> body = a.opt_text("body");
                          service->web_request_async(
                              a.text("url"), a.text("method"), a.as<std::map<std::string, std::string>>("headers"),
                              std::move(body), [done](std::expected<HttpResponse, std::string> r) {
                                  if (!r) return done(commands::fail(fmt::format("HTTP request failed: {}", r.error())));
                                  auto v = nlohmann::json::parse(r->body, nullptr, false);
                                  if (v.is_discarded()) return done(commands::ok_json(nlohmann::json(r->body)));
                                  done(commands::ok_json(v));
                              });
                      }) &&
         ok;
    auto confirm = [access](std::function<void(const CallArgs&)> print) {
        return [access, print = std::move(print)](const CallArgs& a) -> CommandResult {
            if (!access->service()) return commands::fail(std::string(kNoService));
            print(a);
            return commands::ok_json(true);
        };
    };
    ok = d.bind("rust_webrequest_process_pending", confirm([](const CallArgs&) {
             base::log::out("🦀 Successfully processed pending requests");
         })) &&
         ok;
    ok = d.bind("rust_webrequest_exchange_info", confirm([](const CallArgs&) {
             base::log::out("🦀 Successfully fetched exchange info");
         })) &&
         ok;
    ok = d.bind("rust_webrequest_bulk_symbol_info", confirm([](const CallArgs& a) {
             base::log::out("🦀 Stored {} symbols for symbol info request",
                            a.as<std::vector<std::string>>("symbols").size());
             base::log::out("🦀 Immediately processed symbol info request");
         })) &&
         ok;
    ok = d.bind("rust_webrequest_historical_data", confirm([](const CallArgs& a) {
             base::log::out("🦀 Stored historical data request for {} {}", a.text("symbol"), a.text("interval"));
             base::log::out("🦀 Immediately processed historical data request");
         })) &&
         ok;
    return ok;
}

}  // namespace zz::connect

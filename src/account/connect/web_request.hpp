#pragma once
// The process's general HTTP client: one shared client per service with the
// program's default headers and a total time limit per request, and the
// commands of the interface that use it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/event_sink.hpp"

namespace zz::commands {
class Dispatcher;
}

namespace zz::connect {

struct HttpResponse {
    std::uint16_t status = 0;
    // Names in lower case; a value with bytes outside visible ASCII and tab is empty.
    std::map<std::string, std::string> headers;
    std::string body;  // decoded by the response's charset
};

struct HttpClientSettings {
    std::chrono::milliseconds total_limit{15000};
    bool default_headers = true;
    // Clients that carry secrets: https only, no redirect followed, a CA file
    // trusted beside the system's store, and a test that ends the request.
    bool follow_redirects = true;
    bool https_only = false;
    std::string extra_ca_file;
    std::function<bool()> aborted;
};

using HttpHeaders = std::map<std::string, std::string>;

class WebRequestService {
public:
    explicit WebRequestService(HttpClientSettings settings = {}) : settings_(settings) {}

    void set_app_handle(AppHandle handle);
    AppHandle app_handle() const;

    // One request; blocks the calling thread up to the time limit. Methods:
    // GET, POST, PUT, DELETE in any case.
    [[nodiscard]] std::expected<HttpResponse, std::string> web_request(const std::string& url,
                                                                       const std::string& method,
                                                                       const HttpHeaders& headers,
                                                                       const std::optional<std::string>& body) const;
    // The same on the blocking pool; `done` runs there.
    void web_request_async(std::string url, std::string method, HttpHeaders headers, std::optional<std::string> body,
                           std::function<void(std::expected<HttpResponse, std::string>)> done) const;

    const HttpClientSettings& settings() const { return settings_; }

private:
    HttpClientSettings settings_;
    mutable std::mutex mutex_;
    AppHandle app_;
};

// A request with no default headers (the Socket.IO handshake's own client).
// `aborted`, when given, is polled while the request waits and ends it early.
[[nodiscard]] std::expected<HttpResponse, std::string> plain_http_get(const std::string& url,
                                                                      std::chrono::milliseconds limit,
                                                                      std::function<bool()> aborted = {});

// `bytes` as UTF-8 text, decoded by the charset of `content_type` (UTF-8 when
// it names none or an unknown one); a byte-order mark overrides the label and
// malformed input becomes U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(unsigned status);

// What the commands need of the application state.
class WebRequestAccess {
public:
    virtual ~WebRequestAccess() = default;
    virtual bool global_connected() = 0;
    virtual std::shared_ptr<WebRequestService> service() = 0;
    // Creates the service when there is none, with this handle; returns it.
    virtual std::shared_ptr<WebRequestService> ensure_service(const AppHandle& app) = 0;
};

[[nodiscard]] bool register_webrequest_commands(commands::Dispatcher& d, std::shared_ptr<WebRequestAccess> access);

}  // namespace zz::connect

#pragma once
// Plain HTTP GETs for history pages and archive files (libcurl), with a cap on
// the body size, and the URL escaping of the texts that go into them.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zz::chart {

struct HttpResponse {
    long status = 0;
    std::string body;
};

// The web-request service a loader fetches through.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // A transport failure (or a body over `max_bytes`) is the error text.
    [[nodiscard]] virtual std::expected<HttpResponse, std::string> get(const std::string& url,
                                                                       std::size_t max_bytes) = 0;
};

// Verifies TLS peers; http and https only; no redirects followed.
std::shared_ptr<HttpClient> make_curl_client();

// Percent-encodes everything but the unreserved characters.
std::string url_escape(std::string_view text);

}  // namespace zz::chart

/*
 * Performs blocking HTTP GETs, each on a curl handle of its own, and percent-encodes text for
 * URLs. A get first makes sure libcurl is initialised, then curl passes the body in pieces to a
 * callback that gathers them in a Sink up to the caller's limit. Crossing the limit or a failed
 * transfer gives an error text, while an HTTP error status such as 404 comes back as an ordinary
 * response for the caller to judge.
 */
#include "data/chart/http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace zz::chart {
namespace {

struct Sink {
    std::string body;
    std::size_t max = 0;
    bool too_big = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    // The cap is inclusive: with max 10 and 6 bytes held, a piece of 4 fits and a piece of 5 ends
    // the transfer.
    if (sink->body.size() + len > sink->max) {
        sink->too_big = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, len);
    return len;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlClient final : public HttpClient {
public:
    std::expected<HttpResponse, std::string> get(const std::string& url, std::size_t max_bytes) override {
        global_init();
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
        if (!h) return std::unexpected(std::string("could not create an HTTP handle"));
        Sink sink;
        sink.max = max_bytes;
        char err[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h.get(), CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_data);
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
        const CURLcode rc = curl_easy_perform(h.get());
        // Tested before rc: the refused piece makes curl report a write error, which would hide
        // the real reason.
        if (sink.too_big) return std::unexpected("response larger than " + std::to_string(max_bytes) + " bytes");
        if (rc != CURLE_OK) return std::unexpected(std::string(err[0] != 0 ? err : curl_easy_strerror(rc)));
        HttpResponse r;
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
        r.body = std::move(sink.body);
        return r;
    }
};

}  // namespace

std::shared_ptr<HttpClient> make_curl_client() { return std::make_shared<CurlClient>(); }

std::string url_escape(std::string_view text) {
    char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (e == nullptr) return {};
    std::string out(e);
    // curl allocated the escaped text, so curl has to free it.
    curl_free(e);
    return out;
}

}  // namespace zz::chart

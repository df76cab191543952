#include <gtest/gtest.h>

#include <fmt/format.h>

#include "account/connect/peer_support.hpp"
#include "account/connect/web_request.hpp"
#include "commands/invoke_helpers.hpp"
#include "runtime/runtime.hpp"

namespace zz::connect {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = commands::test_support;

class WebRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new test::PythonPeer("http_peer.py"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override { ASSERT_GT(peer_->port(), 0) << "the loopback HTTP server did not start"; }
    static std::string url(const std::string& path) { return fmt::format("http://127.0.0.1:{}{}", peer_->port(), path); }
    static test::PythonPeer* peer_;
};
test::PythonPeer* WebRequests::peer_ = nullptr;

TEST_F(WebRequests, MethodsInAnyCaseAndOnlyThose) {
    WebRequestService s;
    for (const char* m : {"get", "Post", "PUT", "delete"}) {
        auto r = s.web_request(url("/echo"), m, {}, std::nullopt);
        ASSERT_TRUE(r.has_value()) << m << ": " << r.error();
        std::string up = m;
        for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(json::parse(r->body)["method"], up);
    }
    EXPECT_EQ(s.web_request(url("/echo"), "patch", {}, std::nullopt).error(), "Unsupported HTTP method: patch");
}

TEST_F(WebRequests, DefaultHeadersGiveWayToTheCallersAndTheBodyGoesUnchanged) {
    WebRequestService s;
    auto r = s.web_request(url("/echo"), "POST", {{"user-agent", "mine/1"}}, std::string("a=1&b=2"));
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto echo = json::parse(r->body);
    const auto& h = echo["headers"];
    EXPECT_EQ(h["user-agent"], "mine/1");
    EXPECT_EQ(h["accept"], "application/json, text/plain, */*");
    EXPECT_EQ(h["accept-language"], "en-US,en;q=0.9");
    EXPECT_EQ(h["cache-control"], "no-cache");
    EXPECT_FALSE(h.contains("content-type"));
    EXPECT_EQ(echo["body"], "a=1&b=2");
    EXPECT_FALSE(s.web_request(url("/echo"), "GET", {{"X-Bad", "a\r\nInjected: 1"}}, std::nullopt).has_value());
}

TEST_F(WebRequests, BodiesAreDecodedByTheirCharsetAndHeadersKeptWhenPlain) {
    WebRequestService s;
    EXPECT_EQ(s.web_request(url("/latin1"), "GET", {}, std::nullopt)->body, "caf\xC3\xA9");
    EXPECT_EQ(s.web_request(url("/badutf8"), "GET", {}, std::nullopt)->body, "ok\xEF\xBF\xBD\xEF\xBF\xBD" "end");
    auto odd = s.web_request(url("/oddheader"), "GET", {}, std::nullopt);
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->headers["x-odd"], "");
    EXPECT_EQ(odd->headers["x-plain"], "fine");
    auto missing = s.web_request(url("/missing"), "GET", {}, std::nullopt);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
}

// A POST without a body is an empty one (no chunked upload, no form type),
// and a redirect loop is a failed request, not a failed body.
TEST_F(WebRequests, AnEmptyPostAndARedirectLoop) {
    WebRequestService s;
    auto r = s.web_request(url("/echo"), "POST", {}, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto h = json::parse(r->body)["headers"];
    EXPECT_EQ(h.value("content-length", ""), "0") << h.dump();
    EXPECT_FALSE(h.contains("transfer-encoding")) << h.dump();
    EXPECT_FALSE(h.contains("content-type")) << h.dump();
    auto loop = s.web_request(url("/loop"), "GET", {}, std::nullopt);
    ASSERT_FALSE(loop.has_value());
    EXPECT_TRUE(loop.error().starts_with("HTTP request failed: ")) << loop.error();
    EXPECT_NE(loop.error().find("redirects"), std::string::npos) << loop.error();
}

TEST_F(WebRequests, TheTimeLimitEndsASlowRequest) {
    WebRequestService s(HttpClientSettings{.total_limit = 300ms});
    auto r = s.web_request(url("/slow"), "GET", {}, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("HTTP request failed: ")) << r.error();
}

TEST(BodyDecoding, LabelsAndByteOrderMarks) {
    EXPECT_EQ(decode_body("caf\xE9", "text/html; charset=ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(decode_body("\xEF\xBB\xBFhi", "text/plain; charset=iso-8859-1"), "hi");
    EXPECT_EQ(decode_body(std::string("\xFF\xFEh\0i\0", 6), "text/plain"), "hi");
    EXPECT_EQ(decode_body("\xC3\xA9", "text/plain; charset=no-such-thing"), "\xC3\xA9");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

class FakeAccess final : public WebRequestAccess {
public:
    bool global_connected() override { return connected; }
    std::shared_ptr<WebRequestService> service() override { return svc; }
    std::shared_ptr<WebRequestService> ensure_service(const AppHandle& app) override {
        if (!svc) {
            svc = std::make_shared<WebRequestService>();
            svc->set_app_handle(app);
        }
        return svc;
    }
    std::atomic<bool> connected{false};
    std::shared_ptr<WebRequestService> svc;
};

TEST_F(WebRequests, CommandsNeedAConnectionAndAService) {
    commands::Dispatcher d;
    d.manage(ts::placeholder_state());
    auto access = std::make_shared<FakeAccess>();
    ASSERT_TRUE(register_webrequest_commands(d, access));
    auto make = [&](const std::string& path) {
        return ts::call(d, "rust_webrequest_make_request",
                        json{{"url", url(path)}, {"method", "GET"}, {"headers", json::object()}});
    };
    EXPECT_EQ(ts::err_text(*make("/text")), "Cannot make HTTP request: Not connected to provider");
    access->connected = true;
    EXPECT_EQ(ts::err_text(*make("/text")), "WebRequest service not initialized");
    EXPECT_EQ(ts::err_text(*ts::call(d, "rust_webrequest_exchange_info")), "WebRequest service not initialized");

    ASSERT_TRUE(ts::call(d, "initialize_rust_webrequest")->ok);
    auto first = access->svc;
    ASSERT_TRUE(ts::call(d, "initialize_rust_webrequest")->ok);
    EXPECT_EQ(access->svc, first);

    const std::pair<const char*, json> answers[] = {
        {"/missing", json{{"error", "nope"}}},
        {"/text", json("hello there")},
        {"/empty", json("")},
    };
    for (const auto& [path, want] : answers) {
        auto r = make(path);
        ASSERT_TRUE(r->ok) << path << r->json;
        EXPECT_EQ(json::parse(r->json), want) << path;
    }
    auto bad = make("/echo");
    EXPECT_TRUE(bad->ok);
    auto refused = ts::call(d, "rust_webrequest_make_request",
                            json{{"url", "http://127.0.0.1:1/"}, {"method", "GET"}, {"headers", json::object()}});
    EXPECT_TRUE(ts::err_text(*refused).starts_with("HTTP request failed: HTTP request failed: "));
    auto bulk = ts::call(d, "rust_webrequest_bulk_symbol_info", json{{"symbols", json::array()}});
    EXPECT_TRUE(bulk->ok);
    (void)runtime::drain(5s);
}

}  // namespace
}  // namespace zz::connect

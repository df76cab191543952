// The feed document, version precedence and progress, and the HTTPS feed
// against a loopback service.
#include <gtest/gtest.h>

#include "update_fixture.hpp"
#include "updater/feed.hpp"

namespace zz::updater {
namespace {

namespace fs = std::filesystem;

using test::FeedPeer;
using test::SigningKey;
using test::write_text;

TEST(Feed, Document) {
    const std::string sig = base::base64_encode("untrusted comment: x\nAAAA\n");
    const auto doc = [&](const std::string& version, const std::string& url = "https://h/f.exe") {
        return nlohmann::json{{"version", version}, {"url", url}, {"signature", sig}}.dump();
    };
    struct Case {
        const char* name;
        std::string text;
        const char* offered;  // nullptr: nothing
        const char* error;    // nullptr: no error
    } cases[] = {
        {"newer", doc("2.0.0"), "2.0.0", nullptr},
        {"newer patch", doc("1.0.10"), "1.0.10", nullptr},
        // Offered so the checks can say the program is the latest; marked as such.
        {"own version", doc("1.0.2"), "1.0.2", nullptr},
        {"older", doc("1.0.1"), nullptr, nullptr},
        {"pre-release of own", doc("1.0.2-rc.1"), nullptr, nullptr},
        {"pre-release of next", doc("1.0.3-beta+b7"), "1.0.3-beta+b7", nullptr},
        {"path in version", doc("../x"), nullptr, "invalid version"},
        {"dot first", doc(".1.0.0"), nullptr, "invalid version"},
        {"slash", doc("2.0.0/../../a"), nullptr, "invalid version"},
        {"plain http", doc("2.0.0", "http://h/f.exe"), nullptr, "not https"},
        {"no signature", R"({"version":"2.0.0","url":"https://h/f"})", nullptr, "`signature`"},
        {"not Base64", R"({"version":"2.0.0","url":"https://h/f","signature":"*"})", nullptr, "Base64"},
        {"not JSON", "<html>", nullptr, "not a JSON object"},
    };
    for (const auto& c : cases) {
        auto r = read_feed_document(c.text, "1.0.2");
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        if (!c.offered) {
            EXPECT_FALSE(*r) << c.name;
        } else {
            ASSERT_TRUE(*r) << c.name;
            EXPECT_EQ((*r)->version, c.offered);
            EXPECT_EQ((*r)->current, std::string(c.offered) == "1.0.2") << c.name;
            EXPECT_EQ((*r)->signature, "untrusted comment: x\nAAAA\n");
        }
    }
}

TEST(Feed, VersionPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {{"1.0.0", "1.0.0", 0},      {"1.0.9", "1.0.10", -1},          {"2.0.0", "1.99.99", 1},
                 {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
                 {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0-rc.1", "1.0.0-rc.1.1", -1}, {"1.0.0+a", "1.0.0+b", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
        EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " " << c.a;
    }
    for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0+", "1..0", "v1.0.0", "1.0.0-a b"})
        EXPECT_FALSE(is_valid_version(bad)) << bad;
}

TEST(Feed, ProgressPercent) {
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        std::uint32_t percent;
    } cases[] = {{500'000, 2'000'000, 25}, {2'000'000, 2'000'000, 100}, {3'000'000, 2'000'000, 150},
                 {10, std::nullopt, 0},    {5, 0, 4294967295u},         {0, 0, 0},
                 {1, 3, 33}};
    for (const auto& c : cases) EXPECT_EQ(progress_percent(c.received, c.total), c.percent) << c.received;
}

class HttpsFeedTest : public test::FeedSuite {
protected:
    std::shared_ptr<UpdateFeed> feed(bool with_ca = true) {
        FeedSettings s;
        s.url = peer_->url("latest.json");
        s.public_key = key_->public_key();
        s.extra_ca_file = with_ca ? peer_->cert().string() : "";
        s.own_version = "1.0.2";
        s.stall_timeout = std::chrono::seconds(1);
        return make_https_feed(s).value();
    }
};

TEST_F(HttpsFeedTest, OffersAndDownloadsWithProgressAndChecksTheSignature) {
    const std::string body(2'000'000, 'p');
    write_text(peer_->files() / "app.bin", body);
    const std::string sig = key_->sign(peer_->files() / "app.bin");
    peer_->offer("2.0.0", "app.bin", sig);
    auto f = feed();
    auto offer = f->check();
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(*offer);
    EXPECT_EQ((*offer)->version, "2.0.0");

    std::uint64_t got = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    auto d = f->download(**offer, [&](std::uint64_t n, std::optional<std::uint64_t> t) { got += n; totals.push_back(t); },
                         [&] { ++finished; });
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->bytes, body);
    EXPECT_EQ(got, body.size());
    EXPECT_EQ(finished, 1);
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals.front(), 2'000'000u);

    // Without a length the pieces carry no total.
    Offer nolen = **offer;
    nolen.url = peer_->url("nolen/app.bin");
    totals.clear();
    ASSERT_TRUE(f->download(nolen, [&](std::uint64_t, std::optional<std::uint64_t> t) { totals.push_back(t); }, {}));
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals) EXPECT_FALSE(t);

    // A changed byte: every piece and the finish come, then the signature fails.
    std::string changed = body;
    changed[1000] = 'q';
    write_text(peer_->files() / "changed.bin", changed);
    Offer bad = **offer;
    bad.url = peer_->url("changed.bin");
    finished = 0;
    auto r = f->download(bad, {}, [&] { ++finished; });
    ASSERT_FALSE(r);
    EXPECT_EQ(finished, 1);
    EXPECT_NE(r.error().find("signature"), std::string::npos) << r.error();
}

TEST_F(HttpsFeedTest, RefusesWhatItMustNotTrust) {
    write_text(peer_->files() / "small.bin", "abc");
    const std::string sig = key_->sign(peer_->files() / "small.bin");
    peer_->offer("2.0.0", "small.bin", sig);
    Offer o{"2.0.0", peer_->url("small.bin"), sig};
    struct Case {
        const char* name;
        std::string url;
        const char* error;
    } cases[] = {
        {"missing", peer_->url("missing"), "Download request failed with status: 404"},
        {"redirect to http", peer_->url("to-http/small.bin"), ""},
        {"stalled", peer_->url("stall/small.bin"), ""},
    };
    auto f = feed();
    for (const auto& c : cases) {
        Offer x = o;
        x.url = c.url;
        const auto start = std::chrono::steady_clock::now();
        auto r = f->download(x, {}, {});
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
    }
    // The test certificate is trusted only when it is configured.
    EXPECT_FALSE(feed(false)->check());
    ASSERT_TRUE(feed()->check());
    peer_->offer_nothing();
    auto none = feed()->check();
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("404"), std::string::npos) << none.error();

    FeedSettings plain;
    plain.url = "http://127.0.0.1:1/latest.json";
    plain.public_key = key_->public_key();
    EXPECT_FALSE(make_https_feed(plain));
}

}  // namespace
}  // namespace zz::updater

// The channel into a real web view's page, under a private X server
// (page_channel_test.sh): what the page receives, and what the way there
// still holds once the page has read everything.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page_channel.hpp"
#include "support/output_capture.hpp"

using namespace zz::shell;

namespace {

// A stand-in for the page's bridge: counts what it is given (a payload's
// size as its JSON text, bytes as the JSON array of their values), joins
// pieces, reads quote batches as the page does and keeps each symbol's newest
// bid and the kinds of payload they came as. A page that reads slowly spends
// `slow` ms on every quote batch.
constexpr const char* kPage = R"HTML(<html><body><script>
window.got = { events: 0, bytes: 0, orders: 0, bids: {}, slow: 0, frames: 0, inFrame: 0, mostInFrame: 0, kinds: [], last: null };
// Quote batches read between two animation frames, and the most of them.
const frame = () => { got.frames++; got.inFrame = 0; requestAnimationFrame(frame); };
requestAnimationFrame(frame);
const take = (name, payload) => {
  const bytes = payload instanceof Uint8Array;
  const text = JSON.stringify(bytes ? Array.from(payload) : payload);
  got.events++; got.bytes += text.length;
  if (name === 'tcp_order_response') got.orders++;
  if (name !== 'market_data_binary_batch') return;
  got.kinds.push(bytes ? 'bytes' : Array.isArray(payload) ? 'array' : typeof payload);
  got.last = JSON.parse(text);
  got.mostInFrame = Math.max(got.mostInFrame, ++got.inFrame);
  const until = performance.now() + got.slow;
  while (performance.now() < until) {}
  const b = bytes ? payload : new Uint8Array(payload), v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  for (let at = 0; at + 29 <= b.length; at += 29) got.bids[v.getUint32(at + 1, true)] = v.getFloat64(at + 5, true);
};
let parts = null;
window.__ZZ__ = {
  _event: (name, payload) => take(name, payload),
  _piece: (name, index, count, piece) => {
    if (index === 0) parts = [];
    parts.push(piece);
    if (index + 1 === count) take(name, JSON.parse(parts.join('')));
  },
};
</script></body></html>)HTML";

class PageChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        bool loaded = false;
        const gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
            if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
        }), &loaded);
        webkit_web_view_load_html(view_, kPage, "zuzorir-test://page/");
        ASSERT_TRUE(spin_until([&] { return loaded; }, "the page to load"));
        g_signal_handler_disconnect(view_, id);
    }
    void TearDown() override { gtk_widget_destroy(window_); }

    // Runs the main loop until `done`, at most a minute (a bound on a broken
    // run, not a pace the test depends on).
    bool spin_until(const std::function<bool()>& done, const char* what) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "timed out waiting for " << what;
                return false;
            }
            g_main_context_iteration(nullptr, TRUE);
        }
        return true;
    }

    // The page's answer to `script`, as JSON text.
    std::string ask(const std::string& script) {
        std::string out;
        bool done = false;
        struct Box { std::string* out; bool* done; } box{&out, &done};
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* r, gpointer p) {
                auto* b = static_cast<Box*>(p);
                GError* e = nullptr;
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), r, &e)) {
                    char* json = jsc_value_to_json(v, 0);
                    *b->out = json ? json : "";
                    g_free(json);
                    g_object_unref(v);
                }
                if (e) *b->out = std::string("error: ") + e->message, g_error_free(e);
                *b->done = true;
            }, &box);
        spin_until([&] { return done; }, "the page's answer");
        return out;
    }

    bool page_has(long events) {
        return spin_until([&] { return ask("got.events") == std::to_string(events); }, "the page to get every event");
    }

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

std::string quote_batch(const std::map<std::uint32_t, double>& bids) {
    std::string bytes;
    for (const auto& [key, bid] : bids) {
        bytes.push_back(16);
        const double ask = bid + 0.0001;
        const std::uint64_t time = 1700000000000;
        char raw[28];
        std::memcpy(raw, &key, 4), std::memcpy(raw + 4, &bid, 8), std::memcpy(raw + 12, &ask, 8), std::memcpy(raw + 20, &time, 8);
        bytes.append(raw, 28);
    }
    std::string t = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) t += (i ? "," : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
    return t + "]";
}

// The program's resident memory.
std::size_t resident_bytes() {
    std::size_t pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(PageChannelTest, NothingStaysHeldOnceThePageHasReadEveryEvent) {
    auto channel = PageChannel::create();
    channel->set_view(view_);
    channel->page_ready();
    const std::string text = "\"" + std::string(100'000, 'x') + "\"";
    long posted = 0;
    // A few at a time, so what the program holds is what the way to the
    // page keeps, not a queue of events waiting to go.
    const auto send = [&](int n) {
        for (int i = 0; i < n; ++i, ++posted) {
            channel->post("log_line", text);
            if (posted % 4 == 3) {
                ASSERT_TRUE(page_has(posted + 1));
            }
        }
        ASSERT_TRUE(page_has(posted));
        ASSERT_TRUE(spin_until([&] { return channel->figures().in_flight_calls == 0; }, "every call to be answered"));
        malloc_trim(0);
    };
    send(100);
    const std::size_t before = resident_bytes();
    // 400 events of 100 kB more: 40 MB through the web view.
    send(400);
    EXPECT_EQ(ask("got.bytes"), std::to_string(posted * text.size()));
    const auto f = channel->figures();
    EXPECT_EQ(f.queued_bytes, 0u);
    EXPECT_EQ(f.in_flight_bytes, 0u);
    const long grown = static_cast<long>(resident_bytes()) - static_cast<long>(before);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory aside, so the resident size says
    // nothing here: this check is the plain build's.
    (void)grown;
#else
    EXPECT_LT(grown, 15l << 20) << "the program kept " << grown / 1024 << " kB of 40 MB of events the page had read";
#endif
}

TEST_F(PageChannelTest, ASlowPageGetsTheNewestPricesAndTheWayThereStaysSmall) {
    auto channel = PageChannel::create();
    channel->set_view(view_);
    ask("got.slow = 30, 0");
    channel->page_ready();
    // A batch every round over 300 symbols, each round moving 60 of them,
    // much faster than the page reads them.
    std::map<std::uint32_t, double> newest;
    std::size_t most_waiting = 0;
    for (int round = 0; round < 600; ++round) {
        std::map<std::uint32_t, double> bids;
        for (std::uint32_t k = 0; k < 60; ++k) bids[(round * 13 + k * 5) % 300] = 1.0 + round / 1000.0 + k / 1e6;
        for (const auto& [key, bid] : bids) newest[key] = bid;
        channel->post("market_data_binary_batch", quote_batch(bids));
        if (round % 50 == 0) channel->post("tcp_order_response", "{\"n\":" + std::to_string(round) + "}");
        g_main_context_iteration(nullptr, FALSE);
        most_waiting = std::max(most_waiting, channel->figures().queued_bytes);
    }
    channel->post("tcp_order_response", "{\"last\":true}");
    // Every order answer arrives, the last one after every quote before it.
    ASSERT_TRUE(spin_until([&] { return ask("got.orders") == "13"; }, "the page to read what waited"));
    EXPECT_EQ(channel->figures().queued_events, 0u);
    // What waited never held more than one batch of the symbols' quotes
    // between two answers, however many batches came meanwhile.
    EXPECT_LT(most_waiting, 13u * 300 * 29) << "waiting events grew with time: " << most_waiting << " bytes";
    // The page shows each symbol's newest price.
    const auto shown = nlohmann::json::parse(ask("got.bids"));
    ASSERT_EQ(shown.size(), newest.size());
    for (const auto& [key, bid] : newest) EXPECT_EQ(shown.value(std::to_string(key), 0.0), bid) << "symbol " << key;
}

TEST_F(PageChannelTest, ThePageReadsAtMostOneQuoteBatchAFrame) {
    auto channel = PageChannel::create();
    channel->set_view(view_);
    channel->page_ready();
    // Batches over 100 symbols as fast as they can be posted, a strategy's
    // values and lines between them, an order's answer now and then.
    std::map<std::uint32_t, double> newest;
    int orders = 0;
    for (int round = 0; round < 400; ++round) {
        std::map<std::uint32_t, double> bids;
        for (std::uint32_t k = 0; k < 20; ++k) bids[(round * 7 + k * 5) % 100] = 1.0 + round / 1000.0 + k / 1e6;
        for (const auto& [key, bid] : bids) newest[key] = bid;
        channel->post("market_data_binary_batch", quote_batch(bids));
        channel->post("strategy_update", "{\"round\":" + std::to_string(round) + "}");
        channel->post("strategy-log", "\"line\"");
        if (round % 40 == 0) channel->post("tcp_order_response", "{}"), ++orders;
        g_main_context_iteration(nullptr, FALSE);
    }
    channel->post("tcp_order_response", "{}");
    ASSERT_TRUE(spin_until([&] { return ask("got.orders") == std::to_string(orders + 1); }, "the page to read every order"))
        << "frames drawn: " << ask("got.frames") << ", hidden: " << ask("document.hidden") << ", events " << ask("got.events")
        << " orders " << ask("got.orders") << " queued " << channel->figures().queued_events << " in flight " << channel->figures().in_flight_calls;
    ASSERT_TRUE(spin_until([&] { return channel->figures().queued_events == 0; }, "the queue to empty"));
    EXPECT_EQ(ask("got.mostInFrame"), "1") << "the page read several quote batches in one frame";
    const auto shown = nlohmann::json::parse(ask("got.bids"));
    ASSERT_EQ(shown.size(), newest.size());
    for (const auto& [key, bid] : newest) EXPECT_EQ(shown.value(std::to_string(key), 0.0), bid) << "symbol " << key;
}

// A quote batch reaches the page as its bytes, the same bytes in the same
// order; one that is not a list of bytes, or too long for one call, reaches
// it as it was posted.
TEST_F(PageChannelTest, AQuoteBatchReachesThePageAsItsBytes) {
    PageChannel::Limits limits;
    limits.piece_bytes = 4096;
    auto channel = PageChannel::create(limits);
    channel->set_view(view_);
    channel->page_ready();
    struct Case {
        const char* what;
        std::string text;
        const char* kind;
    };
    std::map<std::uint32_t, double> few{{7, 1.23456}, {4000000000u, 0.5}}, many;
    for (std::uint32_t k = 1000; k < 1200; ++k) many[k] = 100.0 + k / 8.0;
    const std::vector<Case> cases{
        {"two quotes", quote_batch(few), "bytes"},
        {"every byte value once", [] {
             std::string t = "[";
             for (int v = 0; v < 256; ++v) t += (v ? "," : "") + std::to_string(v);
             return t + "]";
         }(), "bytes"},
        {"no records", "[]", "bytes"},
        {"a value over a byte", "[16,300]", "array"},
        {"not a list", "{\"n\":1}", "object"},
        // 200 quotes: 5,800 bytes, longer than a call may be even as base64.
        {"a batch that goes in pieces", quote_batch(many), "array"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        channel->post("market_data_binary_batch", c.text);
        ASSERT_TRUE(page_has(static_cast<long>(i + 1))) << c.what;
        EXPECT_EQ(ask("got.kinds[" + std::to_string(i) + "]"), std::string("\"") + c.kind + "\"") << c.what;
        EXPECT_EQ(nlohmann::json::parse(ask("got.last")), nlohmann::json::parse(c.text)) << c.what;
    }
    // The quotes read from the bytes are the ones posted, bit for bit.
    const auto shown = nlohmann::json::parse(ask("got.bids"));
    for (const auto* set : {&few, &many})
        for (const auto& [key, bid] : *set) EXPECT_EQ(shown.value(std::to_string(key), 0.0), bid) << "symbol " << key;
}

// A steady clock that started a second before its first reading, as on a
// machine just booted: "an hour since the last batch" cannot be read off it.
std::chrono::steady_clock::time_point just_started() {
    static const auto first = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::seconds(1)) + (std::chrono::steady_clock::now() - first);
}

// Prices go no faster than the page draws them: a batch with nothing behind
// it waits for its time, folding the newer ones; anything behind it takes it
// along at once. The first batch goes at once, however young the clock.
TEST_F(PageChannelTest, PricesGoAtThePagesPaceAndNothingWaitsOnThem) {
    {
        PageChannel::Limits limits;
        limits.quotes_every = std::chrono::hours(1);
        limits.now = &just_started;
        auto channel = PageChannel::create(limits);
        channel->set_view(view_);
        channel->page_ready();
        channel->post("market_data_binary_batch", quote_batch({{1, 1.1}, {2, 2.1}}));
        ASSERT_TRUE(page_has(1));
        ASSERT_TRUE(spin_until([&] { return channel->figures().in_flight_calls == 0; }, "the first batch's answer"));
        channel->post("market_data_binary_batch", quote_batch({{1, 1.2}}));
        channel->post("market_data_binary_batch", quote_batch({{1, 1.3}, {2, 2.3}}));
        for (int i = 0; i < 50 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(channel->figures().queued_events, 1u) << "the newer prices were not held as one batch";
        EXPECT_EQ(ask("got.events"), "1");
        // Readings the page takes no price from go ahead of them; the
        // prices still wait, and a newer batch still folds into them.
        channel->post("strategy-log", R"({"msg":"a line"})");
        channel->post("market_time_update", "1");
        channel->post("market_data_binary_batch", quote_batch({{2, 2.4}}));
        ASSERT_TRUE(page_has(3));
        EXPECT_EQ(channel->figures().queued_events, 1u) << "the readings took the prices along";
        EXPECT_EQ(nlohmann::json::parse(ask("got.bids")), nlohmann::json::parse(R"({"1": 1.1, "2": 2.1})"));
        // An order's answer behind them: both go, the prices first.
        channel->post("tcp_order_response", "{}");
        ASSERT_TRUE(page_has(5));
        EXPECT_EQ(ask("got.orders"), "1");
        EXPECT_EQ(nlohmann::json::parse(ask("got.bids")), nlohmann::json::parse(R"({"1": 1.3, "2": 2.4})"));
    }
    ASSERT_EQ(ask("got.events = 0, got.bids = {}, 0"), "0");
    // A batch after each of the page's next 60 frames, prices going at
    // most ten times a second.
    PageChannel::Limits limits;
    limits.quotes_every = std::chrono::milliseconds(100);
    auto channel = PageChannel::create(limits);
    channel->set_view(view_);
    channel->page_ready();
    std::map<std::uint32_t, double> newest;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 60; ++round) {
        const std::map<std::uint32_t, double> bids{{static_cast<std::uint32_t>(round % 7), 1.0 + round / 1e6}};
        for (const auto& [key, bid] : bids) newest[key] = bid;
        channel->post("market_data_binary_batch", quote_batch(bids));
        const std::string frames = ask("got.frames");
        ASSERT_TRUE(spin_until([&] { return ask("got.frames") != frames; }, "the page's next frame"));
    }
    const auto posted_for = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The last, with nothing behind it, goes when its time comes.
    ASSERT_TRUE(spin_until([&] { const auto f = channel->figures(); return f.queued_events == 0 && f.in_flight_calls == 0; },
                           "the held prices to go"));
    const long batches = std::stol(ask("got.events"));
    EXPECT_LE(batches, posted_for.count() / 100 + 2) << "the page got " << batches << " batches in " << posted_for.count() << " ms";
    const auto shown = nlohmann::json::parse(ask("got.bids"));
    ASSERT_EQ(shown.size(), newest.size());
    for (const auto& [key, bid] : newest) EXPECT_EQ(shown.value(std::to_string(key), 0.0), bid) << "symbol " << key;
}

TEST_F(PageChannelTest, AnAnswerFollowsTheEventsSentBeforeIt) {
    auto channel = PageChannel::create();
    channel->set_view(view_);
    ask("got.slow = 20, 0");
    channel->page_ready();
    // Ten events the slow page takes a while over, an answer, one more event.
    for (int i = 0; i < 10; ++i) channel->post("market_data_binary_batch", i % 2 ? "[]" : "{}");
    // And a long one, which goes in pieces.
    channel->post("chart_data_updated", "\"" + std::string(3u << 20, 'c') + "\"");
    std::uint64_t sent_at_answer = 0;
    bool answered = false;
    channel->post_action([&] {
        sent_at_answer = channel->figures().sent_events;
        answered = true;
    });
    channel->post("tcp_order_response", "{}");
    ASSERT_TRUE(spin_until([&] { return answered; }, "the answer"));
    EXPECT_EQ(sent_at_answer, 11u) << "the answer overtook or waited for other events";
    ASSERT_TRUE(page_has(12));
    EXPECT_EQ(ask("got.bytes"), std::to_string(5 * 2 + 5 * 2 + (3u << 20) + 2 + 2));
}

// A page that refuses what it is given (its reader throws) loses those
// events: the log says so, with the page's own words, unless the page has
// gone meanwhile (its process ended: the calls in flight fail before the
// view says so).
TEST_F(PageChannelTest, EventsThePageRefusedAreSaidInTheLogUnlessThePageWent) {
    ASSERT_EQ(ask("window.__ZZ__._event = () => { throw new Error('the reader broke'); }; 1"), "1");
    zz::testing::OutputCapture out(zz::testing::OutputCapture::Streams::error_only);
    PageChannel::Limits limits;
    limits.refusal_grace = std::chrono::milliseconds(20);
    auto channel = PageChannel::create(limits);
    channel->set_view(view_);
    channel->page_ready();
    channel->post("log_line", "\"a line\"");
    ASSERT_TRUE(spin_until([&] { return channel->figures().refusals_weighed == 1; }, "the refusal to be weighed"));
    const std::string said = out.take();
    EXPECT_NE(said.find("The page did not take a call"), std::string::npos) << said;
    EXPECT_NE(said.find("the reader broke"), std::string::npos) << said;

    // Refused, then the page goes before the grace ends: nothing said.
    channel->post("log_line", "\"another line\"");
    ASSERT_TRUE(spin_until([&] { const auto f = channel->figures(); return f.sent_calls == 2 && f.in_flight_calls == 0; },
                           "the second call to be answered"));
    channel->page_reset();
    ASSERT_TRUE(spin_until([&] { return channel->figures().refusals_weighed == 2; }, "the second refusal to be weighed"));
    const std::string later = out.take();
    EXPECT_EQ(later.find("The page did not take a call"), std::string::npos) << later;
}


}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

/*
 * Checks how the event queue shrinks what waits for a page that is slow to read. The helpers turn
 * records into the decimal array text that is pushed and turn popped payloads back into records,
 * so the tests compare values rather than text. Quote batches fold into one waiting batch that
 * holds the newest record of each key, while clock and ping readings replace their older ones. The
 * remaining events keep their order, and some of them also stop batches on either side from
 * folding together. Popping empties the queue, so its counts are checked before it is drained.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shell/event_queue.hpp"

using namespace zz::shell;

namespace {

// Batch records as the market task writes them.
struct Rec {
    unsigned char type;  // 16 quote, 32 position profit, 48 account
    // Symbol for a quote, position for a profit record. Accounts are written without it and read
    // back as 0, so expected account records must use 0.
    std::uint32_t key;
    double a, b;
};

// Appends the value's raw bytes, so the argument's type sets the field's width: a plain int where
// a double or a 64-bit time belongs would shift all that follows.
template <class T>
void put(std::string& out, T v) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    out.append(bytes, sizeof(T));
}

// With the type byte, an account takes 1 + 4 * 8 = 33 bytes, a quote 1 + 4 + 3 * 8 = 29 and a
// position 1 + 4 + 2 * 8 = 21. The reader below steps by the same sizes, so the two must change
// together.
std::string bytes_of(const std::vector<Rec>& recs) {
    std::string out;
    for (const auto& r : recs) {
        out.push_back(static_cast<char>(r.type));
        if (r.type == 48) {
            put(out, r.a), put(out, r.b), put(out, 0.0), put(out, 0.0);
            continue;
        }
        put(out, r.key);
        put(out, r.a);
        put(out, r.b);
        // The time is fixed and the reader skips it, so no comparison depends on it.
        if (r.type == 16) put(out, std::uint64_t{1700000000000});
    }
    return out;
}

std::string text_of(const std::vector<Rec>& recs) {
    const auto bytes = bytes_of(recs);
    std::string t = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) t += (i ? "," : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
    return t + "]";
}

// The records a batch text holds, read back the way the page reads them.
std::vector<Rec> read(const std::string& text) {
    std::vector<unsigned char> bytes;
    // Starts behind the opening bracket and steps over one separator after each number. In
    // "[16,7]" the numbers are read at 1 and 4, then at is 6 and the loop ends; "[]" gives no
    // bytes.
    for (std::size_t at = 1; at + 1 < text.size();) {
        std::size_t used = 0;
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(at), &used)));
        at += used + 1;
    }
    std::vector<Rec> out;
    for (std::size_t at = 0; at < bytes.size();) {
        // Expects whole records of the three types, as nothing here checks the length left.
        Rec r{bytes[at], 0, 0, 0};
        const unsigned char* p = bytes.data() + at + 1;
        if (r.type == 48) {
            std::memcpy(&r.a, p, 8), std::memcpy(&r.b, p + 8, 8);
            at += 33;
        } else {
            std::memcpy(&r.key, p, 4), std::memcpy(&r.a, p + 4, 8), std::memcpy(&r.b, p + 12, 8);
            at += r.type == 16 ? 29 : 21;
        }
        out.push_back(r);
    }
    return out;
}

// Exact comparison of doubles is right here, because the values travel as copied bytes and are
// never rounded.
bool operator==(const Rec& x, const Rec& y) { return x.type == y.type && x.key == y.key && x.a == y.a && x.b == y.b; }

// Two batches pushed one after the other, as the page would get them.
std::vector<QueuedEvent> after_pushing(const std::string& first, const std::string& second) {
    EventQueue q;
    q.push("market_data_binary_batch", first);
    q.push("market_data_binary_batch", second);
    std::vector<QueuedEvent> out;
    while (auto e = q.pop()) out.push_back(std::move(*e));
    return out;
}

TEST(QuoteBatches, FoldingKeepsTheNewestOfEachSymbolPositionAndAccount) {
    const std::vector<Rec> first = {{16, 7, 1.1, 1.2}, {16, 9, 2.1, 2.2}, {32, 7, -5, -0.5}, {48, 0, 1000, 990}};
    const std::vector<Rec> second = {{16, 9, 2.3, 2.4}, {16, 11, 3.1, 3.2}, {32, 7, -6, -0.6}, {48, 0, 1000, 980}};
    auto out = after_pushing(text_of(first), text_of(second));
    ASSERT_EQ(out.size(), 1u);
    // Key 7 is a symbol in one record and a position in another: they stay apart.
    const std::vector<Rec> expected = {{16, 7, 1.1, 1.2}, {16, 9, 2.3, 2.4}, {32, 7, -6, -0.6}, {48, 0, 1000, 980},
                                       {16, 11, 3.1, 3.2}};
    // A newer record takes the place of the older one with its type and key; symbol 11, new in the
    // second batch, goes to the end.
    EXPECT_EQ(read(out[0].payload), expected);
}

TEST(QuoteBatches, WhatIsNotAWholeBatchGoesAsItCame) {
    const std::string good = text_of({{16, 1, 1, 2}});
    const std::string cut = good.substr(0, good.rfind(',')) + "]";  // the last record a byte short
    // In turn: a number too big for a byte, text after the array, an object, a record cut to 28
    // bytes, an unknown record type and a missing number.
    for (const std::string& bad : {std::string("[16,256]"), std::string("[]x"), std::string("{\"a\":1}"), cut,
                                   std::string("[99]"), std::string("[16,,1]")}) {
        auto out = after_pushing(good, bad);
        ASSERT_EQ(out.size(), 2u) << bad;
        EXPECT_EQ(out[0].payload, good);
        EXPECT_EQ(out[1].payload, bad);
        // The same pair the other way round: a waiting payload that is no batch must not take in a
        // good one either.
        out = after_pushing(bad, good);
        ASSERT_EQ(out.size(), 2u) << bad;
        EXPECT_EQ(out[0].payload, bad);
    }
    EXPECT_EQ(after_pushing("[]", good)[0].payload, good);
}

// Takes the queue by value, so draining it here leaves the caller's queue full for further checks.
std::vector<std::string> names(EventQueue q) {
    std::vector<std::string> out;
    while (auto e = q.pop()) out.push_back(e->name);
    return out;
}

TEST(EventQueue, FoldsWhatWaitsAndKeepsEveryOtherEventInOrder) {
    EventQueue q;
    q.push("market_data_binary_batch", text_of({{16, 1, 1.0, 1.1}}));
    q.push("market_data_binary_batch", text_of({{16, 2, 2.0, 2.1}}));
    q.push("market_time_update", "100");
    q.push("tcp_order_response", R"({"success":true})");
    q.push("market_data_binary_batch", text_of({{16, 1, 1.5, 1.6}}));
    q.push("ping_update", "12");
    q.push("market_time_update", "200");  // the older reading goes
    q.push("ping_update", "15");
    q.push("strategy_log", R"("one")");
    q.push("strategy_log", R"("two")");  // every line is kept
    // The third batch stays apart because the order response lies between it and the first two.
    // The clock and ping stand where their newer readings were pushed.
    EXPECT_EQ(names(q), (std::vector<std::string>{"market_data_binary_batch", "tcp_order_response",
                                                  "market_data_binary_batch", "market_time_update", "ping_update",
                                                  "strategy_log", "strategy_log"}));
    auto first = q.pop();
    // Symbol 1 is still at 1.0: its 1.5 waits behind the order response.
    EXPECT_EQ(read(first->payload), (std::vector<Rec>{{16, 1, 1.0, 1.1}, {16, 2, 2.0, 2.1}}));
}

TEST(EventQueue, TakingOutAReadingJoinsTheQuoteBatchesAroundIt) {
    EventQueue q;
    q.push("market_data_binary_batch", text_of({{16, 1, 1.0, 1.1}}));
    q.push("market_time_update", "100");
    q.push("market_data_binary_batch", text_of({{16, 1, 1.2, 1.3}}));
    q.push("market_time_update", "101");
    // The reading 100 kept the two batches apart. Pushing 101 removes it, which leaves them side
    // by side to be joined.
    ASSERT_EQ(q.events(), 2u);
    auto quotes = q.pop();
    EXPECT_EQ(read(quotes->payload), (std::vector<Rec>{{16, 1, 1.2, 1.3}}));
    EXPECT_EQ(q.pop()->payload, "101");
    EXPECT_EQ(q.bytes(), 0u);
}

TEST(EventQueue, AStalledPageCostsTheSymbolsNotTheTime) {
    // A minute and a half of batches over 500 symbols while the page reads nothing.
    EventQueue q;
    std::map<std::uint32_t, double> newest;
    std::size_t largest = 0;
    for (int batch = 0; batch < 5000; ++batch) {
        std::vector<Rec> recs;
        for (std::uint32_t k = 0; k < 25; ++k) {
            // The steps of 20 give 25 different symbols in a batch, and the shift by 7 reaches all
            // 500 within 20 batches.
            const std::uint32_t key = (batch * 7 + k * 20) % 500;
            const double bid = batch + k / 100.0;
            recs.push_back({16, key, bid, bid + 0.5});
            newest[key] = bid;
        }
        q.push("market_data_binary_batch", text_of(recs));
        if (batch % 250 == 0) q.push("market_time_update", std::to_string(batch));
        largest = std::max(largest, q.bytes());
    }
    // A batch before the clock's reading and one after it, each of at most
    // 500 quotes of 29 bytes.
    ASSERT_LE(q.events(), 3u);
    // Counted in packed record bytes, not in the longer decimal text; the 16 leaves room for the
    // clock's digits.
    EXPECT_LE(largest, 2 * 500u * 29 + 16);
    std::map<std::uint32_t, double> shown;
    while (auto e = q.pop())
        if (e->name == kQuoteBatchEvent)
            for (const auto& r : read(e->payload)) shown[r.key] = r.a;
    // Later batches overwrite earlier ones in the map, so this also needs the batches to come out
    // oldest first.
    EXPECT_EQ(shown, newest);
}

TEST(EventQueue, QuotesBetweenTwoPageReadsReachThePageOnceASymbolAtTheirLastPrice) {
    // 20,000 quotes over 300 symbols in batches of 40, a logging strategy's
    // lines, its values and an indicator's between them, while the page reads
    // nothing; then what the page reads next.
    EventQueue q;
    std::map<std::uint32_t, std::pair<double, double>> newest;
    std::vector<std::string> between;
    int quotes = 0;
    for (int batch = 0; quotes < 20000; ++batch) {
        std::vector<Rec> recs;
        for (int k = 0; k < 40 && quotes < 20000; ++k, ++quotes) {
            // 7 and 300 share no factor, so any 300 quotes in a row touch each symbol once.
            const std::uint32_t key = static_cast<std::uint32_t>((quotes * 7) % 300);
            const double bid = 1.0 + quotes / 1e5;
            recs.push_back({16, key, bid, bid + 0.0002});
            newest[key] = {bid, bid + 0.0002};
        }
        q.push("market_data_binary_batch", text_of(recs));
        const char* const names[] = {"strategy-log", "strategy_update", "indicator-batch", "indicator-log"};
        for (int i = 0; i < 4; ++i) {
            // Batch 0 is followed by the first and last name, batch 1 by the third, batch 2 by the
            // second, and so on in turn.
            if ((batch + i) % 3) continue;  // a few of them after each batch
            const char* name = names[i];
            const std::string payload = "{\"n\":" + std::to_string(batch) + "}";
            q.push(name, payload);
            between.push_back(std::string(name) + payload);
        }
    }
    std::map<std::uint32_t, std::pair<double, double>> shown;
    std::size_t records = 0;
    std::vector<std::string> others;
    int batches = 0;
    while (auto e = q.pop()) {
        if (e->name != kQuoteBatchEvent) {
            others.push_back(e->name + e->payload);
            continue;
        }
        ++batches;
        for (const auto& r : read(e->payload)) shown[r.key] = {r.a, r.b}, ++records;
    }
    EXPECT_EQ(batches, 1);
    // One record for each of the 300 symbols; a map alone would hide repeats.
    EXPECT_EQ(records, newest.size()) << "a symbol came more than once";
    EXPECT_EQ(shown, newest);
    EXPECT_EQ(others, between) << "the other events are all kept, in their order";
}

TEST(EventQueue, QuotesDoNotPassWhatThePageReadsWithThePrices) {
    // A newer batch joins the waiting one only across events drawn without
    // prices; an order, positions, candles or a command's answer between
    // them keep each batch on its side.
    for (const char* name : {"tcp_order_response", "positions_binary_batch", "chart_data_updated", "market_data_batch", ""}) {
        EventQueue q;
        q.push("market_data_binary_batch", text_of({{16, 1, 1.0, 1.1}}));
        q.push("strategy-log", R"("line")");
        if (*name) q.push(name, "{}");
        else q.push_action([] {});
        q.push("market_data_binary_batch", text_of({{16, 1, 1.2, 1.3}}));
        std::vector<double> bids;
        while (auto e = q.pop())
            if (e->name == kQuoteBatchEvent)
                for (const auto& r : read(e->payload)) bids.push_back(r.a);
        // Had the batches folded, only 1.2 would be left.
        EXPECT_EQ(bids, (std::vector<double>{1.0, 1.2})) << (*name ? name : "an answer");
    }
}

}  // namespace

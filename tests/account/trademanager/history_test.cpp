/*
 * Drives a history manager against real storage in a temporary folder, with a recording event
 * sink, a fixed clock and a scheduler that merely queues jobs, so results are exact and no timer
 * runs. Updates go in through apply_history_update; the tests then compare the events sent to the
 * app, the lists held in memory and what storage gives back. Restarts are simulated by draining
 * the write queue and building new objects on the same folder. Later tests reach the same history
 * through a trade manager that sends strategy orders, and through the sync command with its access
 * adapter.
 */
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <nlohmann/json.hpp>

#include "account/trademanager/commands.hpp"
#include "account/trademanager/history/mod.hpp"
#include "commands/invoke_helpers.hpp"
#include "fakes.hpp"
#include "history_fixture.hpp"

namespace zz::trademanager::test {
namespace {

using nlohmann::json;
constexpr std::uint64_t kAccount = 50123;
// The clock handed to the manager, in milliseconds. It shows up as the timestamp of sent updates
// and as the base of the default sync start.
constexpr std::int64_t kNow = 1'800'000'000'000;

// A job the manager asked to run later. It is kept here instead of being run, so a test can check
// the delay and then call run itself.
struct Scheduled {
    std::chrono::milliseconds delay;
    std::function<void()> run;
};

// Stands in for the venue: it notes each request and reports success, but delivers no records.
// Records come back only when a test applies an update itself.
class FakeProvider final : public HistoryProvider {
public:
    // The arguments in call order, so a test can write an expected request as {account, from, to}.
    // An open end arrives as to = 0. The defaulted equality lets whole request lists be compared.
    struct Ask {
        std::uint64_t account, from, to;
        bool operator==(const Ask&) const = default;
    };
    std::vector<Ask> asks;
    // Runs inside the request, after it was noted, so a test can call back into the manager while
    // a sync is under way. Left empty, it is skipped.
    std::function<void()> during;
    std::expected<void, std::string> request_history(std::uint64_t a, std::uint64_t f, std::uint64_t t) override {
        asks.push_back({a, f, t});
        if (during) during();
        return {};
    }
};

// One process with its storage, app handle and history. The manager's callbacks capture this
// fixture's address, so the fixture must stay in place and outlive the manager and any copy of it.
struct Fixture {
    TempDir dir;
    std::shared_ptr<storage::StorageEngine> engine = storage::StorageEngine::create(options_in(dir.path));
    std::shared_ptr<storage::HistoryStorage> storage = std::make_shared<storage::HistoryStorage>(engine);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SharedAppSlot slot = std::make_shared<AppHandleSlot>();
    std::vector<Scheduled> scheduled;
    // Must stay the last member: its initialiser calls make(), which uses the slot and the sink,
    // and members are built in the order they are declared.
    HistoryManager history = make();

    HistoryManager make() {
        slot->handle = sink;
        // The storage callback reads the member at the time of each call. That is how restart()
        // can swap the storage, and how a test can take it away for a while by setting it to null.
        return HistoryManager(slot, HistoryOptions{.storage = [this] { return storage; },
                                                   .schedule = [this](auto d, auto f) { scheduled.push_back({d, f}); },
                                                   .now = [] { return kNow; }});
    }
    // A second process on the same folders.
    void restart() {
        while (engine->pending_writes() != 0) engine->run_cycle();
        // The loop above empties the write queue first, because the new engine starts from the
        // folder and knows nothing of writes still waiting in the old one.
        engine = storage::StorageEngine::create(options_in(dir.path));
        storage = std::make_shared<storage::HistoryStorage>(engine);
        slot = std::make_shared<AppHandleSlot>();
        // A new sink counts its events from zero, so after a restart payload(0) is the first event
        // of the new process.
        sink = std::make_shared<RecordingSink>();
        scheduled.clear();
        // Comes last, since make() puts the new sink into the new slot. Assigning the result drops
        // the old manager with the lists it held in memory.
        history = make();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : sink->events()) out.push_back(e.name);
        return out;
    }
    // Use this just for events that carry a history update. An index past the end throws, and the
    // conversion's result is dereferenced without a check, so the "null" payload of the clearing
    // events does not belong here.
    records::HistoryUpdate payload(std::size_t i) const {
        return *records::json::from_json_value<records::HistoryUpdate>(json::parse(sink->events().at(i).payload));
    }
};

// The fixed total of 9 and timestamp of 1 make it visible what the manager passes on and what it
// replaces: the total arrives as 9, while the timestamp becomes kNow.
records::HistoryUpdate update_of(std::vector<records::ClosedPosition> p, std::vector<records::CompletedOrder> o = {}) {
    return records::HistoryUpdate{.account_number = kAccount, .closed_positions = std::move(p),
                                  .completed_orders = std::move(o), .total_count = 9, .timestamp = 1};
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::uint64_t> position_ids(const std::vector<records::ClosedPosition>& list) {
    std::vector<std::uint64_t> ids;
    for (const auto& p : list) ids.push_back(p.position_id);
    return ids;
}

TEST(HistoryManagerUpdates, NewRecordsAreSentOnceAndHeldNewestFirst) {
    Fixture f;
    auto dup = closed(2, 100);
    // The position ids differ (1 and 2) but deal id and time are the same, so the second record
    // counts as a repeat and is dropped.
    dup.deal_id = closed(1, 100).deal_id;  // a repeat of 1's deal inside the update
    f.history.apply_history_update(update_of({closed(1, 100), dup, closed(3, 300)}));
    // No orders event is expected, because the update brought no orders. The general event comes
    // before the one for positions.
    EXPECT_EQ(f.names(), (std::vector<std::string>{"history_update", "history_positions_update"}));
    auto sent = f.payload(0);
    // The event lists new records in arrival order, 1 then 3. The list held in memory is the one
    // sorted newest first.
    EXPECT_EQ(position_ids(sent.closed_positions), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_TRUE(sent.completed_orders.empty());
    EXPECT_EQ(sent.total_count, 9u);
    EXPECT_EQ(sent.timestamp, static_cast<std::uint64_t>(kNow));
    EXPECT_FALSE(sent.should_clear);

    // Records already held: no event, but the update is still stored.
    const std::size_t queued = f.engine->pending_writes();
    f.history.apply_history_update(update_of({closed(3, 300)}));
    EXPECT_EQ(f.sink->events().size(), 2u);
    EXPECT_GT(f.engine->pending_writes(), queued);

    // Equal times keep arrival order behind the records already held.
    f.history.apply_history_update(update_of({closed(4, 300)}, {completed(8, 50)}));
    EXPECT_EQ(f.names().back(), "history_orders_update");
    // Deals 3 and 4 both closed at 300 and 3 was held first, so it stays ahead; deal 1, closed at
    // 100, comes last.
    EXPECT_EQ(position_ids(f.history.closed_positions(kAccount)), (std::vector<std::uint64_t>{3, 4, 1}));
    EXPECT_EQ(f.history.completed_orders(kAccount).size(), 1u);
}

TEST(HistoryManagerUpdates, ARestartedVenuesReusedIdsAreKeptBesideTheOlderRecords) {
    Fixture f;
    f.history.apply_history_update(update_of({closed(1, 100)}, {completed(8, 50)}));
    // The venue started again and numbers from the start: the same ids, later.
    auto again = closed(7, 900);
    // Same deal id as the first record but closed at 900 instead of 100. An id alone therefore
    // does not make a repeat; the time has to agree too.
    again.deal_id = closed(1, 100).deal_id;
    auto order = completed(8, 950);
    order.created_at = 940;
    f.history.apply_history_update(update_of({again}, {order}));
    const auto deals = f.history.closed_positions(kAccount);
    ASSERT_EQ(deals.size(), 2u);
    EXPECT_EQ(deals[0].closed_at, 900u);
    EXPECT_EQ(deals[1].closed_at, 100u);
    const auto orders = f.history.completed_orders(kAccount);
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].completed_at, 950u);
    // Sent again as they were: nothing new.
    const auto events = f.sink->events().size();
    // Both the newer and the older holder of the reused id are recognised, so neither the deals
    // nor the order cause another event.
    f.history.apply_history_update(update_of({again, closed(1, 100)}, {order}));
    EXPECT_EQ(f.sink->events().size(), events);
}

// A broker that starts afresh hands its ids out again: where one is taken up
// again a new session begins, and the ids count afresh from there.
TEST(HistoryManagerSessions, AReusedIdStartsTheNextSessionOfAWatchedAccount) {
    // Deals' ids are their position's + 1000; orders are placed 5 ms before they complete.
    struct Case {
        const char* name;
        std::vector<records::ClosedPosition> deals;
        std::vector<records::CompletedOrder> orders;
        // The expected starts of the sessions after the first, oldest first. An empty list means
        // that the account has a single session.
        std::vector<std::uint64_t> starts;
    };
    // A reused order id starts a session when that order was placed: completed at 900, it gives
    // 895. A reused deal id starts one at its close, 700. With two restarts, deal 1 returns at
    // 700, and order 9, placed at 700 too, adds no second start. Deal 2 at 800 is new to that
    // session, and deal 1 at 990 opens the next.
    const std::vector<Case> cases = {
        {"ids never taken up again", {closed(1, 100), closed(2, 200)}, {completed(3, 150), completed(4, 250)}, {}},
        {"an order's id again", {}, {completed(3, 150), completed(4, 250), completed(3, 900)}, {895}},
        {"a deal's id again", {closed(1, 100), closed(2, 200), closed(1, 700)}, {}, {700}},
        // An order and a deal may share a number: each kind counts its own.
        {"a deal and an order of the same number", {closed(1, 100)}, {completed(1001, 300)}, {}},
        // Counted afresh after a start: the later deal 1 is the new session's own.
        {"two restarts", {closed(1, 100), closed(1, 700), closed(2, 800), closed(1, 990)},
         {completed(9, 150), completed(9, 705)}, {700, 990}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Splitting into sessions has to be switched on for an account. The last part of this test
        // applies a reused deal id without this call and gets no sessions.
        f.history.watch_broker_sessions(kAccount);
        f.history.apply_history_update(update_of(c.deals, c.orders));
        EXPECT_EQ(f.history.broker_sessions(kAccount), c.starts);
        // The loop overwrites this with each sessions event, so the last one sent is what gets
        // compared with the full list of starts.
        std::optional<json> told;
        for (const auto& e : f.sink->events())
            if (e.name == "history_sessions") told = json::parse(e.payload);
        // One session is nothing to tell.
        if (c.starts.empty()) {
            EXPECT_FALSE(told.has_value());
            continue;
        }
        ASSERT_TRUE(told.has_value());
        EXPECT_EQ((*told)["account_number"], kAccount);
        EXPECT_EQ((*told)["starts"], json(c.starts));
    }
    // An account whose venue's ids are not per session is not split.
    Fixture f;
    f.history.apply_history_update(update_of({closed(1, 100), closed(1, 700)}));
    EXPECT_TRUE(f.history.broker_sessions(kAccount).empty());
    for (const auto& e : f.sink->events()) EXPECT_NE(e.name, "history_sessions");
}

TEST(HistoryManagerUpdates, EachAccountHoldsAtMostFiveHundred) {
    Fixture f;
    std::vector<records::ClosedPosition> many;
    // Closing times run from 1001 to 1500, so position 1 is the oldest and the list is exactly
    // full.
    for (std::uint64_t i = 1; i <= 500; ++i) many.push_back(closed(i, 1000 + i));
    f.history.apply_history_update(update_of(many));
    // The 501st record closes at 5000 and goes to the front. Position 1 drops off the end, which
    // leaves 2 as the oldest.
    f.history.apply_history_update(update_of({closed(900, 5000)}));
    auto held = f.history.closed_positions(kAccount);
    ASSERT_EQ(held.size(), 500u);
    EXPECT_EQ(held.front().position_id, 900u);
    EXPECT_EQ(held.back().position_id, 2u) << "the oldest went";

    // Closed at time 1, this record is older than all 500 held. It is new, so the app is told of
    // it, but the limit cuts it from the list at once.
    f.history.apply_history_update(update_of({closed(901, 1)}));
    EXPECT_EQ(f.payload(f.sink->events().size() - 1).closed_positions.front().position_id, 901u) << "sent";
    EXPECT_EQ(f.history.closed_positions(kAccount).back().position_id, 2u) << "but not held";
}

TEST(HistoryManagerUpdates, PricesAreRoundedToTheSymbolsDigits) {
    RegistryScope registry;
    // Digits are set before the update is applied, as the prices are compared after rounding.
    // NOMETA gets no entry, and its price must come through unchanged.
    registry.digits("EURUSD", 2);
    registry.digits("IDX", 0);
    Fixture f;
    auto a = closed(1, 100, "EURUSD");
    a.entry_price = 1.23456;
    // 1.125 is exact in binary, so this is a true tie at two digits, and it must go up to 1.13.
    a.stop_loss = 1.125;
    auto b = closed(2, 200, "IDX");
    b.entry_price = 2.5;
    // Together with the 2.5 above, this shows that ties go away from zero: 2.5 becomes 3 and -2.5
    // becomes -3.
    b.exit_price = -2.5;
    auto c = closed(3, 300, "NOMETA");
    c.entry_price = 1.23456;
    auto o = completed(5, 100, "EURUSD");
    o.price = 1.005;
    o.average_fill_price = 1.23456;
    f.history.apply_history_update(update_of({a, b, c}, {o}));
    auto held = f.history.closed_positions(kAccount);
    std::map<std::uint64_t, records::ClosedPosition> by_id;
    for (const auto& p : held) by_id[p.position_id] = p;
    EXPECT_DOUBLE_EQ(by_id[1].entry_price, 1.23);
    EXPECT_DOUBLE_EQ(*by_id[1].stop_loss, 1.13);
    // A price that was never set must stay unset and not turn into a rounded zero.
    EXPECT_FALSE(by_id[1].take_profit.has_value());
    EXPECT_DOUBLE_EQ(by_id[2].entry_price, 3);
    EXPECT_DOUBLE_EQ(by_id[2].exit_price, -3);
    EXPECT_DOUBLE_EQ(by_id[3].entry_price, 1.23456);
    EXPECT_DOUBLE_EQ(f.history.completed_orders(kAccount).front().average_fill_price, 1.23);
}

// A strategy's orders through the trade manager, and the venue's records of
// them as they come back: it cannot tell a strategy's close from the
// trader's, so History names the strategy by what was sent.
TEST(HistoryManagerStrategyOrders, ClosesAreNamedAfterTheStrategyAndItsOpensMarked) {
    Fixture f;
    auto link = std::make_shared<CapturingTcpLink>();
    // The trade manager builds its own history, so this test uses the fixture for its storage and
    // engine. The scheduler drops the jobs it is given, so no delayed sync runs here.
    auto manager = TradeManager::create({}, HistoryOptions{.storage = [&f] { return f.storage; },
                                                           .schedule = [](auto, auto) {},
                                                           .now = [] { return kNow; }});
    manager->executor().set_links(OrderLinks{.tcp = [link]() -> std::shared_ptr<TcpOrderLink> { return link; }});
    const std::string swing = "chart_1__Swing_1";
    // Gives a text of its own when no deal is found, so a missing record cannot be mistaken for
    // one with an empty reason.
    auto reason = [&](std::uint64_t id) {
        for (const auto& p : manager->history_manager()->closed_positions(kAccount))
            if (p.position_id == id) return p.close_reason;
        return std::string("(no deal)");
    };
    auto deal = [](std::uint64_t id, std::string why) {
        auto p = closed(id, 1000 + id);
        p.close_reason = std::move(why);
        return p;
    };
    using records::OrderKind;
    using records::OrderRequest;
    // One order to send, whether sending it fails, the deals the venue then reports, and the close
    // reasons that History should show for them.
    struct Case {
        const char* name;
        OrderRequest sent;
        bool send_fails;
        std::vector<std::pair<std::uint64_t, std::string>> reported;  // position id, the venue's reason
        std::vector<std::pair<std::uint64_t, std::string>> shown;
    };
    // The strategy's name replaces just the venue's "Manual". A "StopLoss" stays, since that is
    // what really closed the position, and an order that was not sent leaves no name behind. Each
    // case has its own position ids, because all of them share one manager and its held records.
    const Case cases[] = {
        {"a strategy's close", {.kind = OrderKind::Close, .symbol = "EURUSD", .position_id = 11, .strategy = swing},
         false, {{11, "Manual"}}, {{11, "Strategy: " + swing}}},
        {"its close-all of two", {.kind = OrderKind::Close, .symbol = "EURUSD",
                                  .position_ids = std::vector<std::uint64_t>{14, 15}, .strategy = swing},
         false, {{14, "Manual"}, {15, "Manual"}}, {{14, "Strategy: " + swing}, {15, "Strategy: " + swing}}},
        {"its partial close", {.kind = OrderKind::Partial, .symbol = "EURUSD", .position_id = 16,
                               .partial_quantity = 0.05, .strategy = swing},
         false, {{16, "Manual"}}, {{16, "Strategy: " + swing}}},
        {"its position's stop loss struck first", {.kind = OrderKind::Close, .symbol = "EURUSD", .position_id = 12,
                                                   .strategy = swing},
         false, {{12, "StopLoss"}}, {{12, "StopLoss"}}},
        {"the trader's own close", {.kind = OrderKind::Close, .symbol = "EURUSD", .position_id = 13},
         false, {{13, "Manual"}}, {{13, "Manual"}}},
        {"a strategy's close that was never sent", {.kind = OrderKind::Close, .symbol = "EURUSD", .position_id = 17,
                                                    .strategy = swing},
         true, {{17, "Manual"}}, {{17, "Manual"}}},
    };
    for (const auto& c : cases) {
        link->queue_failure = c.send_fails ? std::optional<std::string>("link down") : std::nullopt;
        auto report = [&] {
            std::vector<records::ClosedPosition> deals;
            for (const auto& [id, why] : c.reported) deals.push_back(deal(id, why));
            manager->history_manager()->apply_history_update(update_of(deals));
        };
        // The venue's records come back while the order is being sent; one
        // that was never sent closes later by the trader's hand.
        link->on_send = [&](const records::BinaryMessage&) { report(); };
        (void)manager->execute_order(c.sent);
        if (c.send_fails) report();
        for (const auto& [id, text] : c.shown) EXPECT_EQ(reason(id), text) << c.name;
    }

    // Opens: the completed order of the strategy's buy is marked; the
    // trader's own buy of another volume and the closing deal, an order of
    // the same volume the other way, are not.
    link->queue_failure.reset();
    // The hook refers to the loop's report lambda, which no longer exists here, so it must be
    // removed before the next order is sent.
    link->on_send = nullptr;
    ASSERT_TRUE(manager->execute_order(OrderRequest{.kind = OrderKind::Market, .side = records::OrderSide::Buy,
                                                    .symbol = "EURUSD", .quantity = 0.1, .strategy = swing}));
    // Builds a completed market order. Side and volume can be chosen because they are what an
    // order is matched by; the venue's records carry no strategy name.
    auto order = [](std::uint64_t id, std::string side, double volume, std::string comment = "") {
        auto o = completed(id, 5000 + id, "EURUSD", std::move(comment));
        o.order_type = "Market";
        o.side = std::move(side);
        o.volume = volume;
        return o;
    };
    manager->history_manager()->apply_history_update(
        update_of({}, {order(30, "Short", 0.1, "Close position 11"), order(31, "Long", 0.2), order(32, "Long", 0.1)}));
    // One open marks one order: a later buy of the same size is the trader's.
    manager->history_manager()->apply_history_update(update_of({}, {order(33, "Long", 0.1)}));
    std::map<std::uint64_t, std::string> notes;
    for (const auto& o : manager->history_manager()->completed_orders(kAccount)) notes[o.order_id] = o.comment;
    EXPECT_EQ(notes, (std::map<std::uint64_t, std::string>{
                         {30, "Close position 11"}, {31, ""}, {32, "Strategy: " + swing}, {33, ""}}));

    // The venue sends them again after a restart (a sync of a range): its
    // plain copies leave the strategy's name as it was stored, and a known
    // order is no new open of a strategy.
    while (f.engine->pending_writes() != 0) f.engine->run_cycle();
    // This manager does not know what the first one sent, so the names it shows can come only from
    // the stored records.
    auto later = TradeManager::create({}, HistoryOptions{.storage = [&f] { return f.storage; },
                                                         .schedule = [](auto, auto) {},
                                                         .now = [] { return kNow; }});
    later->executor().set_links(OrderLinks{.tcp = [link]() -> std::shared_ptr<TcpOrderLink> { return link; }});
    // Loads the stored records before the next order is sent, so that order 31 is already known by
    // then.
    later->history_manager()->load_history_session(kAccount);
    // A buy of 0.2 fits order 31 in side and volume. As 31 was known before this open, it must
    // stay unmarked when the venue sends it again.
    ASSERT_TRUE(later->execute_order(OrderRequest{.kind = OrderKind::Market, .side = records::OrderSide::Buy,
                                                  .symbol = "EURUSD", .quantity = 0.2, .strategy = swing}));
    later->history_manager()->apply_history_update(
        update_of({deal(11, "Manual"), deal(13, "Manual")}, {order(31, "Long", 0.2), order(32, "Long", 0.1)}));
    while (f.engine->pending_writes() != 0) f.engine->run_cycle();
    std::map<std::uint64_t, std::string> stored_reasons, stored_notes;
    // Reads storage directly, after the queue was drained, to show that the venue's plain copies
    // did not overwrite the stored names.
    const auto stored_deals = f.storage->load_closed_positions(kAccount);
    const auto stored_orders = f.storage->load_completed_orders(kAccount);
    ASSERT_TRUE(stored_deals && stored_orders);
    for (const auto& p : *stored_deals) stored_reasons[p.position_id] = p.close_reason;
    for (const auto& o : *stored_orders) stored_notes[o.order_id] = o.comment;
    EXPECT_EQ(stored_reasons[11], "Strategy: " + swing);
    EXPECT_EQ(stored_reasons[13], "Manual");
    EXPECT_EQ(stored_notes[31], "") << "the trader's order, known before the strategy's open";
    EXPECT_EQ(stored_notes[32], "Strategy: " + swing);
}

TEST(HistoryManagerViews, RefreshSendsEachAccountAndClearsSendNull) {
    Fixture f;
    for (std::uint64_t account : {1, 2, 3}) {
        auto u = update_of({closed(account * 10, 100), closed(account * 10 + 1, 200)});
        u.account_number = account;
        f.history.apply_history_update(u);
    }
    // This order belongs to kAccount, which has no positions, while accounts 1 to 3 have no
    // orders. A refresh skips empty lists, so it sends three position events and one order event.
    f.history.apply_history_update(update_of({}, {completed(1, 5)}));
    const std::size_t before = f.sink->events().size();
    f.history.refresh_history_views();
    auto events = f.sink->events();
    ASSERT_EQ(events.size() - before, 4u);
    for (std::size_t i = before; i < before + 3; ++i) {
        EXPECT_EQ(events[i].name, "history_positions_update");
        auto p = f.payload(i);
        EXPECT_EQ(p.total_count, 2u);
        EXPECT_FALSE(p.should_clear);
        // The refresh sends the held order, newest first: the position closed at 200 comes before
        // the one closed at 100.
        EXPECT_GT(p.closed_positions.front().closed_at, p.closed_positions.back().closed_at);
    }
    EXPECT_EQ(events[before + 3].name, "history_orders_update");

    f.history.clear_position_history();
    f.history.clear_order_history();
    events = f.sink->events();
    EXPECT_EQ(events[events.size() - 2].name, "history_cleared");
    // Clearing sends a JSON null instead of an update, and it names no account, because the call
    // covers the lists of all accounts.
    EXPECT_EQ(events[events.size() - 2].payload, "null");
    EXPECT_EQ(events.back().name, "history_orders_cleared");
    EXPECT_EQ(events.back().payload, "null");
    EXPECT_TRUE(f.history.closed_positions(1).empty());
}

TEST(HistoryManagerSession, RestartShowsTheNewestFiftyStoredWithShouldClear) {
    Fixture f;
    std::vector<records::ClosedPosition> positions;
    // Positions close at 1001 to 1120 and the orders below complete at 2001 to 2030, so the newest
    // time known is an order's.
    for (std::uint64_t i = 1; i <= 120; ++i) positions.push_back(closed(i, 1000 + i));
    std::vector<records::CompletedOrder> orders;
    for (std::uint64_t i = 1; i <= 30; ++i) orders.push_back(completed(i, 2000 + i));
    f.history.apply_history_update(update_of(positions, orders));
    f.restart();

    StdoutCapture out;
    f.history.load_history_session(kAccount);
    EXPECT_NE(out.take().find("📡 HistoryManager: Fresh session for account 50123. Loading initial 50 from storage."),
              std::string::npos);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"history_update", "history_positions_update",
                                                    "history_orders_update"}));
    auto shown = f.payload(0);
    EXPECT_TRUE(shown.should_clear);
    EXPECT_EQ(shown.total_count, 0u);
    // Of 120 stored positions the newest 50 are loaded, 120 down to 71. The 30 orders are below
    // that limit and all appear.
    ASSERT_EQ(shown.closed_positions.size(), 50u);
    EXPECT_EQ(shown.closed_positions.front().position_id, 120u);
    EXPECT_EQ(shown.closed_positions.back().position_id, 71u);
    EXPECT_EQ(shown.completed_orders.size(), 30u);
    EXPECT_EQ(f.history.closed_positions(kAccount).size(), 50u);
    ASSERT_EQ(f.scheduled.size(), 1u);
    EXPECT_EQ(f.scheduled[0].delay, std::chrono::milliseconds(500));

    // A later session of the same account only syncs.
    StdoutCapture again;
    // The second load prints nothing and sends no events, but it does queue another sync, which
    // makes two.
    f.history.load_history_session(kAccount);
    EXPECT_EQ(again.take().find("Fresh session"), std::string::npos);
    EXPECT_EQ(f.sink->events().size(), 3u);
    EXPECT_EQ(f.scheduled.size(), 2u);

    // The scheduled sync asks for what follows the newest known time.
    auto provider = std::make_shared<FakeProvider>();
    // The provider must be registered before the queued job runs, because a sync without one ends
    // in an error.
    f.history.register_history_provider(kAccount, provider);
    f.scheduled[0].run();
    // The newest time over both kinds is order 30's 2030, so the request starts one later, at
    // 2031, and has no end.
    EXPECT_EQ(provider->asks, (std::vector<FakeProvider::Ask>{{kAccount, 2031, 0}}));
}

TEST(HistoryManagerSession, RowsThatArriveWhileStorageIsReadAreKept) {
    Fixture f;
    f.history.apply_history_update(update_of({closed(1, 1000)}, {completed(1, 1000)}));
    f.restart();
    // The venue's push lands before the stored rows are read (and before it is stored).
    auto kept = f.storage;
    // Without storage the next update lives in memory alone. The load that follows has to merge it
    // with the stored rows, as reading storage would not bring it back.
    f.storage = nullptr;
    f.history.apply_history_update(update_of({closed(2, 2000)}, {completed(2, 2000)}));
    f.storage = kept;
    f.history.load_history_session(kAccount);
    const auto positions = f.history.closed_positions(kAccount);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[0].position_id, 2u);
    EXPECT_EQ(positions[1].position_id, 1u);
    EXPECT_EQ(f.history.completed_orders(kAccount).size(), 2u);
    // A session load ends with three events: the general one, positions and orders. The third from
    // the end is thus the general one, and as it tells the view to clear, it must carry the live
    // row beside the stored one.
    auto shown = f.payload(f.sink->events().size() - 3);
    EXPECT_TRUE(shown.should_clear);
    EXPECT_EQ(shown.closed_positions.size(), 2u);
}

TEST(HistoryManagerSync, StartsAfterTheNewestKnownTime) {
    struct Case {
        std::string name;
        std::vector<records::ClosedPosition> stored_positions;
        std::vector<records::CompletedOrder> stored_orders;
        std::optional<std::uint64_t> from, to;
        FakeProvider::Ask ask;
    };
    // With nothing known the start is kNow less 1,209,600,000, which is 1,798,790,400,000.
    // Otherwise it is the newest stored time plus one, here the order's 1,700,000,500,000. Times
    // stored in nanoseconds are brought down to milliseconds, and the request then starts at that
    // same millisecond. A given start is used as it is, even when a later time (5000) is stored.
    const Case cases[] = {
        {"nothing known", {}, {}, std::nullopt, std::nullopt, {kAccount, kNow - 1'209'600'000, 0}},
        {"stored times", {closed(1, 1'700'000'000'000)}, {completed(2, 1'700'000'500'000)}, std::nullopt,
         std::nullopt, {kAccount, 1'700'000'500'001, 0}},
        {"nanoseconds", {closed(1, 1'700'000'000'000'000'000)}, {}, std::nullopt, std::nullopt,
         {kAccount, 1'700'000'000'000, 0}},
        {"given start", {closed(1, 5000)}, {}, 1000, std::nullopt, {kAccount, 1000, 0}},
        {"given range", {}, {}, 1000, 2000, {kAccount, 1000, 2000}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.history.apply_history_update(update_of(c.stored_positions, c.stored_orders));
        // Empties the memory, so the newest time has to be found in storage.
        f.restart();
        auto provider = std::make_shared<FakeProvider>();
        f.history.register_history_provider(kAccount, provider);
        EXPECT_TRUE(f.history.sync_history(kAccount, c.from, c.to)) << c.name;
        EXPECT_EQ(provider->asks, (std::vector<FakeProvider::Ask>{c.ask})) << c.name;
        EXPECT_FALSE(f.history.account_syncing(kAccount)) << c.name;
    }
}

TEST(HistoryManagerSync, StoredRangeIsShownAndTheVenueStillAsked) {
    Fixture f;
    f.history.apply_history_update(update_of({closed(1, 1500), closed(2, 2500)}));
    f.restart();
    auto provider = std::make_shared<FakeProvider>();
    f.history.register_history_provider(kAccount, provider);
    // Position 1 closed at 1500 and lies inside the range; 2 closed at 2500 and does not. After
    // the restart nothing is in memory, so the row shown comes from storage.
    ASSERT_TRUE(f.history.sync_history(kAccount, 1000, 2000));
    ASSERT_EQ(f.names().front(), "history_update");
    EXPECT_EQ(position_ids(f.payload(0).closed_positions), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(provider->asks.size(), 1u);
}

TEST(HistoryManagerSync, NoLockIsHeldWhileTheVenueIsAsked) {
    Fixture f;
    auto provider = std::make_shared<FakeProvider>();
    f.history.register_history_provider(kAccount, provider);
    int nested = 0;
    // Calls back into the manager from within the request. If a lock that these calls need were
    // held meanwhile, the test would hang here.
    provider->during = [&] {
        EXPECT_TRUE(f.history.account_syncing(kAccount));
        // A second background sync of the account ends at once.
        EXPECT_TRUE(f.history.sync_history(kAccount, std::nullopt, std::nullopt));
        // Replacing the provider does not wait for the request.
        f.history.register_history_provider(kAccount, std::make_shared<FakeProvider>());
        ++nested;
    };
    ASSERT_TRUE(f.history.sync_history(kAccount, std::nullopt, std::nullopt));
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(provider->asks.size(), 1u);
    EXPECT_FALSE(f.history.account_syncing(kAccount));
    EXPECT_EQ(f.history.sync_history(99, std::nullopt, std::nullopt).error(),
              "No history provider registered for account 99");
}

class FakeHistoryAccess final : public HistoryAccess {
public:
    // Left null, it means that the current provider has no trade manager, and the command answers
    // with an error text.
    std::shared_ptr<HistoryManager> history;
    std::shared_ptr<HistoryManager> current_history() const override { return history; }
};

TEST(HistorySyncCommand, PassesItsArgumentsAndAnswersNullOrTheText) {
    using commands::test_support::call;
    using commands::test_support::err_text;
    Fixture f;
    auto access = std::make_shared<FakeHistoryAccess>();
    commands::Dispatcher d;
    d.manage(commands::test_support::placeholder_state());
    ASSERT_TRUE(register_history_commands(d, access));

    EXPECT_EQ(err_text(*call(d, "trigger_history_sync", json{{"accountNumber", 5}})),
              "TradeManager not available for current provider");
    // The command works on a copy of the fixture's manager. The provider registered on the
    // original further down still reaches it, so copies share their state.
    access->history = std::make_shared<HistoryManager>(f.history);
    EXPECT_EQ(err_text(*call(d, "trigger_history_sync", json{{"accountNumber", 5}})),
              "No history provider registered for account 5");

    auto provider = std::make_shared<FakeProvider>();
    f.history.register_history_provider(kAccount, provider);
    struct Case {
        json args;
        // The request the provider should receive, or nothing when the arguments must be refused
        // before it is asked.
        std::optional<FakeProvider::Ask> ask;
    };
    // A missing and a null end both become 0, and a start later than the end is passed on as
    // given. An account number that is a string, negative, fractional or missing is refused.
    const Case cases[] = {
        {json{{"accountNumber", kAccount}, {"fromTs", 1000}}, FakeProvider::Ask{kAccount, 1000, 0}},
        {json{{"accountNumber", kAccount}, {"fromTs", 1000}, {"toTs", nullptr}}, FakeProvider::Ask{kAccount, 1000, 0}},
        {json{{"accountNumber", kAccount}, {"fromTs", 3000}, {"toTs", 2000}}, FakeProvider::Ask{kAccount, 3000, 2000}},
        {json{{"accountNumber", "50123"}}, std::nullopt},
        {json{{"accountNumber", -1}}, std::nullopt},
        {json{{"accountNumber", 1.5}}, std::nullopt},
        {json{{"fromTs", 1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // All cases share one provider, so requests of the previous case must not count for this
        // one.
        provider->asks.clear();
        auto reply = call(d, "trigger_history_sync", c.args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->ok, c.ask.has_value()) << c.args.dump() << " " << reply->json;
        if (c.ask) {
            EXPECT_EQ(reply->json, "null");
            EXPECT_EQ(provider->asks, (std::vector<FakeProvider::Ask>{*c.ask})) << c.args.dump();
        } else {
            EXPECT_TRUE(provider->asks.empty()) << c.args.dump();
        }
    }
}

TEST(HistorySyncCommand, TradeAccessAdapterFindsTheCurrentProvidersHistory) {
    class Access final : public TradeAccess {
    public:
        std::shared_ptr<TradeManager> tcp = TradeManager::create();
        bool connected() const override { return true; }
        std::string current_provider() const override { return "Binance"; }
        std::shared_ptr<TradeManager> trade_manager(TradeService s) const override {
            // Other services give null, so if the adapter picked the wrong one, the comparison
            // below would fail.
            return s == TradeService::Tcp ? tcp : nullptr;
        }
    };
    auto access = std::make_shared<Access>();
    auto history = history_access(access)->current_history();
    // Compares pointers: the adapter must hand out the trade manager's own history, not another
    // one built for the purpose.
    EXPECT_EQ(history, access->tcp->history_manager()) << "a name differing in case selects the TCP service";
}

}  // namespace
}  // namespace zz::trademanager::test

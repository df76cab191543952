// The assistant's actions and tools over a real trade manager whose TCP link
// captures the frames (the broker answers each at once) and a real market
// manager with one price row.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "account/manager/market_sim.hpp"
#include "account/trademanager/fakes.hpp"
#include "inspector/actions.hpp"
#include "support/env_scope.hpp"

namespace zz::inspector {
namespace {

namespace bm = records::binary_message;

// Runs the assistant's actions and tools against a small broker set-up and checks two things
// together: the text answered and the frames that reached the link. An action finds the trade and
// market managers through the host; an order goes out through the trade manager's link, which
// records the frame and at once feeds the broker's answer back to the same manager, and that
// answer ends up in the text. Refusals such as an offline broker are ordinary texts that begin
// with a cross mark, while file faults and missing tool arguments come back as errors.
class Managers final : public AssistantHost {
public:
    std::shared_ptr<trademanager::TradeManager> trade;
    std::shared_ptr<market::MarketManager> market;
    std::shared_ptr<trademanager::TradeManager> trade_manager() override { return trade; }
    std::shared_ptr<market::MarketManager> market_manager() override { return market; }
};

// One trading set-up with a known price and a known position. The callbacks installed by the
// constructor hold this, so a Venue must stay at its address and must not be copied or moved. The
// sim is declared before the host, so it is destroyed after the host lets go of the market manager
// made from it.
struct Venue {
    market::test::MarketSim sim;
    std::shared_ptr<trademanager::test::CapturingTcpLink> tcp = std::make_shared<trademanager::test::CapturingTcpLink>();
    std::shared_ptr<Managers> host = std::make_shared<Managers>();

    Venue() {
        host->trade = trademanager::TradeManager::create();
        host->market = sim.make();
        host->trade->executor().set_links(
            trademanager::OrderLinks{.tcp = [this]() -> std::shared_ptr<trademanager::TcpOrderLink> { return tcp; }});
        // The broker answers every frame at once.
        tcp->on_send = [this](const records::BinaryMessage& m) {
            // The answer for a new order, with position 900; the two checks below overwrite the
            // message and the id for a modify or a close frame.
            records::TcpOrderResponse a{.success = true, .message = "Order placed", .position_id = 900};
            if (auto* mod = std::get_if<bm::TcpModifyOrder>(&m)) {
                a.message = mod->action == "partial_close" ? "Position partially closed" : "Position modified";
                a.position_id = mod->position_id;
            }
            if (auto* close = std::get_if<bm::TcpClosePosition>(&m)) {
                a.message = "Position closed";
                a.position_id = close->position_ids.at(0);
            }
            // Called from within the send, so the answer has been handed in before the send
            // returns.
            host->trade->handle_tcp_order_response(a);
        };
        // The only price row: EURUSD with bid 1.0999 and ask 1.1001. Tests rely on GBPUSD having
        // none and on 1.1001 as the reference for distances.
        records::TickerSnapshot r;
        r.symbol = "EURUSD";
        r.price = 1.1;
        r.bid_price = 1.0999;
        r.ask_price = 1.1001;
        r.timestamp = 1'700'000'000'000;
        host->market->update_ticker(r);
        // The one position held from the start: 42, a short of volume 1 in EURUSD. As the whole
        // list is replaced, a test can later put its own positions in its stead.
        records::OpenPosition held;
        held.position_id = "42";
        held.symbol = "EURUSD";
        held.side = 1;  // short
        held.volume = 1;
        host->trade->position_store()->replace_positions({held});
    }
    ~Venue() { host->market->dispose(); }

    // Returns a copy made under the link's lock, so what a test reads cannot change when a frame
    // arrives. The copy is a temporary: keep the vector or copy a value out of it, but hold no
    // reference into it past the statement.
    std::vector<records::BinaryMessage> sent() {
        std::lock_guard lock(tcp->mutex);
        return tcp->sent;
    }
};

// An error gets the prefix "error: ", so a case that expects a bare cross-mark text also proves
// that the refusal came back as a value and not as an error.
std::string text_of(const std::expected<std::string, std::string>& r) { return r ? *r : "error: " + r.error(); }

action::PlaceOrder order(std::string type, std::string side = "buy") {
    action::PlaceOrder p;
    p.symbol = "EURUSD";
    p.side = std::move(side);
    p.quantity = 0.1;
    p.order_type = std::move(type);
    return p;
}

TEST(AssistantActions, PlaceOrderKindsSidesPricesAndDistances) {
    struct Case {
        const char* name;
        action::PlaceOrder p;
        std::optional<bm::TcpPlaceOrder> frame;  // none: nothing sent
        std::string answer_starts;
    };
    auto limit = order("limit");
    limit.price = 1.1;
    auto stop_limit = order("stop_limit");
    stop_limit.price = 1.3;
    // 20 pips are 0.0020, taken below the ask of 1.1001 for a buy, so the stop loss is 1.0981. The
    // target has no offset type and passes through as the price 1.5.
    auto pips = order("market", "long");
    pips.sl = 20;
    pips.sl_offset_type = "pips";
    pips.tp = 1.5;
    // 10 points are 0.0001, so the limit lies at 1.1001 + 0.0001 = 1.1002. The reference is the
    // ask for this sell as well, and the mixed-case type and side come out in lower case.
    auto offset_limit = order("LIMIT", "Sell");
    offset_limit.price = 10;
    offset_limit.price_offset_type = "points";
    // GBPUSD has no price row, so a distance of 5 pips has nothing to be measured from and the
    // order is refused with no frame sent.
    auto no_price_symbol = order("stop");
    no_price_symbol.symbol = "GBPUSD";
    no_price_symbol.price = 5;
    no_price_symbol.price_offset_type = "pips";
    const Case cases[] = {
        {"limit upper-cased", limit, bm::TcpPlaceOrder{"EURUSD", "buy", "limit", 0.1, 1.1, {}, {}, "place_order"}, "✅"},
        {"stop_limit placed at market", stop_limit,
         bm::TcpPlaceOrder{"EURUSD", "buy", "market", 0.1, {}, {}, {}, "direct_buy"}, "✅"},
        {"sell in any case", order("market", "SELL"),
         bm::TcpPlaceOrder{"EURUSD", "sell", "market", 0.1, {}, {}, {}, "direct_sell"}, "✅"},
        {"short", order("market", "short"), bm::TcpPlaceOrder{"EURUSD", "sell", "market", 0.1, {}, {}, {}, "direct_sell"}, "✅"},
        {"xyz buys", order("market", "xyz"), bm::TcpPlaceOrder{"EURUSD", "buy", "market", 0.1, {}, {}, {}, "direct_buy"}, "✅"},
        {"stop loss from pips", pips,
         bm::TcpPlaceOrder{"EURUSD", "buy", "market", 0.1, {}, 1.1001 - 0.002, 1.5, "direct_buy"}, "✅"},
        {"sell limit 10 points above", offset_limit,
         bm::TcpPlaceOrder{"EURUSD", "sell", "limit", 0.1, 1.1001 + 0.0001, {}, {}, "place_order"}, "✅"},
        {"limit without price", order("limit"), std::nullopt, "❌ LIMIT orders require a price."},
        {"offset without a price", no_price_symbol, std::nullopt, "❌ No live market data for GBPUSD to compute price offset."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Venue v;
        const std::string answer = text_of(execute_ai_action(c.p, v.host));
        EXPECT_TRUE(answer.starts_with(c.answer_starts)) << answer;
        const auto sent = v.sent();
        if (!c.frame) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        const auto* f = std::get_if<bm::TcpPlaceOrder>(&sent[0]);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->side, c.frame->side);
        EXPECT_EQ(f->order_type, c.frame->order_type);
        EXPECT_EQ(f->action, c.frame->action);
        EXPECT_EQ(f->quantity, c.frame->quantity);
        ASSERT_EQ(f->price.has_value(), c.frame->price.has_value());
        if (f->price) {
            EXPECT_NEAR(*f->price, *c.frame->price, 1e-9);
        }
        ASSERT_EQ(f->stop_loss.has_value(), c.frame->stop_loss.has_value());
        if (f->stop_loss) {
            EXPECT_NEAR(*f->stop_loss, *c.frame->stop_loss, 1e-9);
        }
        EXPECT_EQ(f->take_profit, c.frame->take_profit);
    }
}

TEST(AssistantActions, WithoutAConnection) {
    // The null host stands for no connection. A STOP order is turned away for its missing market
    // data before the broker link or its missing price is reported, so its text differs from the
    // market order's. The chart, back-test and message actions do not give the broker's offline
    // text.
    const std::pair<AIAction, std::string> cases[] = {
        {order("market"), "❌ Broker connection offline."},
        {order("STOP"), "❌ Market data unavailable."},
        {action::ModifyOrder{.order_ids = {"1"}}, "❌ Broker connection offline."},
        {action::GetOpenPositions{}, "❌ Broker connection offline."},
        {action::GetPendingOrders{}, "❌ Broker connection offline."},
        {action::GetMarketQuote{"EURUSD"}, "❌ Broker connection offline."},
        {action::ClosePosition{"1", {}}, "❌ Broker connection offline."},
        {action::CloseAllPositions{}, "❌ Broker connection offline."},
        {action::AnalyzeChart{"EURUSD", "1h"}, "❌ No chart of EURUSD is loaded."},
        {action::GetActiveIndicators{"EURUSD", "1h"}, "❌ No chart of EURUSD is loaded."},
        {action::RunBacktest{"s.tbc", {{"symbol", "EURUSD"}}}, "❌ Back-test not run: the back-tester is not available."},
        {action::ShowMessage{"Mind the news at 14:30"}, "💬 Mind the news at 14:30"},
        {action::UpdateUI{"chart", "{}"}, "Action partially implemented."},
        {action::StreamResponse{"x"}, "Action partially implemented."},
    };
    for (const auto& [a, answer] : cases) {
        SCOPED_TRACE(action_name(a));
        EXPECT_EQ(text_of(execute_ai_action(a, nullptr)), answer);
    }
}

TEST(AssistantActions, ModifyOrderIdsOneAfterAnother) {
    Venue v;
    // "+7" is read as 7, and "x" is not a number. A bad id gets its own line in the answer and the
    // ids after it are still handled, so three ids give three entries but two frames.
    action::ModifyOrder m{.order_ids = {"12", "x", "+7"}, .tp = 1.2};
    const std::string answer = text_of(execute_ai_action(m, v.host));
    const std::string ok = "✅ Modified (12)\nPosition modified";
    EXPECT_EQ(answer, "✅ #12 : ✅ Modified (12)\nPosition modified\n❌ Invalid ID: x\n✅ #7 : ✅ Modified (7)\nPosition modified");
    const auto sent = v.sent();
    ASSERT_EQ(sent.size(), 2u);
    const auto& first = std::get<bm::TcpModifyOrder>(sent[0]);
    EXPECT_EQ(first.position_id, 12u);
    EXPECT_EQ(first.action, "modify_position_tp");  // only a target
    EXPECT_EQ(first.take_profit, 1.2);
    EXPECT_EQ(first.symbol, "RESOLVE");
    EXPECT_EQ(std::get<bm::TcpModifyOrder>(sent[1]).position_id, 7u);

    // The frame's action follows the levels given: a target alone gives modify_position_tp, as
    // above, while both levels, or no level at all, give modify_position_sl.
    Venue both;
    (void)execute_ai_action(action::ModifyOrder{.order_ids = {"5"}, .sl = 1.0, .tp = 1.2}, both.host);
    (void)execute_ai_action(action::ModifyOrder{.order_ids = {"6"}}, both.host);
    ASSERT_EQ(both.sent().size(), 2u);
    EXPECT_EQ(std::get<bm::TcpModifyOrder>(both.sent()[0]).action, "modify_position_sl");
    EXPECT_EQ(std::get<bm::TcpModifyOrder>(both.sent()[1]).action, "modify_position_sl");
    EXPECT_EQ(execute_ai_action(action::ModifyOrder{}, both.host), std::string());
}

records::OpenPosition held_position(std::string id, std::string symbol, std::uint8_t side, double volume) {
    records::OpenPosition p;
    p.position_id = std::move(id);
    p.symbol = std::move(symbol);
    p.side = side;
    p.volume = volume;
    return p;
}

TEST(AssistantActions, ClosePositionWholeOrInPart) {
    struct Case {
        const char* name;
        action::ClosePosition a;
        std::optional<records::BinaryMessage> frame;  // none: nothing sent
        std::string answer;
    };
    // Position 42 has volume 1. Asking for 5 closes it whole, asking for 0.4 becomes a modify
    // frame with the action partial_close, and -1 is refused. An id may carry a plus sign, but x42
    // is not a number, and a readable id that is not held is refused too.
    const Case cases[] = {
        {"whole", {"42", {}}, bm::TcpClosePosition{{42}, "close_position"}, "✅ Closed (42)\nPosition closed"},
        {"more than held closes it whole", {"42", 5.0}, bm::TcpClosePosition{{42}, "close_position"},
         "✅ Closed (42)\nPosition closed"},
        {"part", {"+42", 0.4},
         bm::TcpModifyOrder{{}, 42, "EURUSD", "partial_close", {}, 0.4, {}, {}},
         "✅ Closed (42)\nPosition partially closed"},
        {"not held", {"43", {}}, std::nullopt, "❌ Position #43 is not open."},
        {"not an id", {"x42", {}}, std::nullopt, "❌ Invalid ID: x42"},
        {"no quantity", {"42", -1.0}, std::nullopt, "❌ The quantity to close must be above zero: -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Venue v;
        EXPECT_EQ(text_of(execute_ai_action(c.a, v.host)), c.answer);
        const auto sent = v.sent();
        if (!c.frame) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        // A partial close travels as a modify frame and is compared by id, action and the quantity
        // in field_6; a whole close must equal its frame in full.
        if (auto* m = std::get_if<bm::TcpModifyOrder>(&sent[0])) {
            const auto& want = std::get<bm::TcpModifyOrder>(*c.frame);
            EXPECT_EQ(m->position_id, want.position_id);
            EXPECT_EQ(m->action, want.action);
            EXPECT_EQ(m->field_6, want.field_6);
        } else {
            EXPECT_EQ(sent[0], *c.frame);
        }
    }
}

TEST(AssistantActions, CloseAllPositionsByFilter) {
    struct Case {
        const char* name;
        action::CloseAllPositions a;
        std::vector<std::uint64_t> closed;
        std::string answer;  // when nothing is closed
    };
    // The loop below holds 42 short EURUSD, 43 long GBPUSD and 44 long EURUSD. Side words and
    // symbols match in any letter case, and both filters must hold at once: long with EURUSD
    // leaves 44 alone. An unknown side closes nothing; it does not count as no filter.
    const Case cases[] = {
        {"all", {}, {42, 43, 44}, ""},
        {"buys", {std::string("BUY"), {}}, {43, 44}, ""},
        {"shorts", {std::string("short"), {}}, {42}, ""},
        {"one symbol", {{}, std::string("eurusd")}, {42, 44}, ""},
        {"both filters", {std::string("long"), std::string("EURUSD")}, {44}, ""},
        {"no such symbol", {{}, std::string("XAUUSD")}, {}, "No open positions of XAUUSD to close."},
        {"no such side held", {std::string("sell"), std::string("GBPUSD")}, {}, "No open sell positions of GBPUSD to close."},
        {"unknown side", {std::string("up"), {}}, {}, "❌ Unknown side up: use buy or sell."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Venue v;
        v.host->trade->position_store()->replace_positions(
            {held_position("42", "EURUSD", 1, 1), held_position("43", "GBPUSD", 0, 2), held_position("44", "EURUSD", 0, 0.5)});
        const std::string answer = text_of(execute_ai_action(c.a, v.host));
        std::vector<std::uint64_t> closed;
        // Each position goes out in a close frame of its own, so one id is taken from each;
        // std::get would throw if a frame of another kind had been sent.
        for (const auto& m : v.sent()) closed.push_back(std::get<bm::TcpClosePosition>(m).position_ids.at(0));
        std::sort(closed.begin(), closed.end());
        EXPECT_EQ(closed, c.closed);
        if (c.closed.empty()) {
            EXPECT_EQ(answer, c.answer);
            continue;
        }
        // One line per position, each with the broker's answer.
        std::size_t lines = 0;
        for (auto id : c.closed) {
            const std::string line = fmt::format("✅ #{0} : ✅ Closed ({0})\nPosition closed", id);
            EXPECT_NE(answer.find(line), std::string::npos) << answer;
            ++lines;
        }
        // Each expected line holds one '#', so the count catches a line for a position that should
        // not have been closed.
        EXPECT_EQ(std::count(answer.begin(), answer.end(), '#'), static_cast<long>(lines)) << answer;
    }
}

TEST(AssistantActions, QuotesAndPendingOrders) {
    Venue v;
    // No catalogue entry: five digits.
    const double bid = 1.0999, ask = 1.1001;
    // The expected text is formatted from the same doubles, spread included: 1.1001 - 1.0999
    // prints as 0.00020. The lower-case symbol is found and shown in upper case.
    EXPECT_EQ(text_of(execute_ai_action(action::GetMarketQuote{"eurusd"}, v.host)),
              fmt::format("💹 EURUSD: bid {:.5f}, ask {:.5f}, spread {:.5f}", bid, ask, ask - bid));
    EXPECT_EQ(text_of(execute_ai_action(action::GetMarketQuote{"GBPUSD"}, v.host)), "❌ No live price for GBPUSD.");

    EXPECT_EQ(text_of(execute_ai_action(action::GetPendingOrders{}, v.host)), "No pending orders.");
    records::LiveOrder limit;
    limit.order_id = "7001";
    limit.symbol = "EURUSD";
    limit.side = records::TradeSide::Short;
    limit.order_type = records::OrderKind::Limit;
    limit.quantity = 0.3;
    limit.price = 1.105;
    limit.take_profit = 1.09;
    limit.status = records::OrderStatus::New;
    limit.timestamp = 2;
    // Starts as a copy of the limit order, so symbol, quantity and status carry over. The price is
    // then cleared so that only stop_price can fill the price column, and the cleared target must
    // show as a dash.
    records::LiveOrder stop = limit;
    stop.order_id = "7000";
    stop.side = records::TradeSide::Long;
    stop.order_type = records::OrderKind::Stop;
    stop.price.reset();
    stop.stop_price = 1.2;
    stop.take_profit.reset();
    stop.timestamp = 1;
    // Given newest first, with timestamps 2 and 1, so rows in mere insertion order would fail the
    // check below.
    v.host->trade->order_store()->replace_orders({limit, stop});
    const std::string table = text_of(execute_ai_action(action::GetPendingOrders{}, v.host));
    ASSERT_TRUE(table.starts_with("📋 Pending Orders:\n")) << table;
    // Oldest first; the stop order at its stop price.
    const auto first = table.find("7000");
    const auto second = table.find("7001");
    ASSERT_NE(first, std::string::npos) << table;
    ASSERT_NE(second, std::string::npos) << table;
    EXPECT_LT(first, second);
    // Cut from the id to the end of its line, so a part found only in the other row does not
    // count.
    const std::string stop_row = table.substr(first, table.find('\n', first) - first);
    const std::string limit_row = table.substr(second, table.find('\n', second) - second);
    for (const char* part : {"BUY", "STOP", "0.30", "1.20000", "—"}) EXPECT_NE(stop_row.find(part), std::string::npos) << stop_row;
    for (const char* part : {"SELL", "LIMIT", "1.10500", "1.09000"}) EXPECT_NE(limit_row.find(part), std::string::npos) << limit_row;
}

TEST(AssistantActions, TheStrategyLanguagesBuiltIns) {
    const std::string text = text_of(execute_ai_action(action::GetDSLContext{}, nullptr));
    ASSERT_TRUE(text.starts_with("🧩 Built-in functions of the strategy language (")) << text;
    // Named once by namespace, without the catalogue's alias spellings.
    EXPECT_NE(text.find("\nTrade: "), std::string::npos) << text;
    EXPECT_EQ(text.find("\ni: "), std::string::npos) << text;
    EXPECT_EQ(text.find("\nindi: "), std::string::npos) << text;
}

TEST(AssistantTools, ArgumentsDefinitionsAndOutputs) {
    Venue v;
    auto a = std::make_shared<AIAssistant>(nullptr);
    a->set_app_state(v.host);
    const auto tools = trading_tools(a);
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]->name(), "place_order");
    EXPECT_EQ(tools[1]->name(), "modify_order");
    EXPECT_EQ(tools[2]->name(), "get_positions");

    // A market buy on the upper-cased symbol, no levels.
    auto placed = tools[0]->call(R"({"symbol":"eurusd","side":"buy","quantity":0.1})");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(placed->starts_with("\"✅")) << *placed;
    ASSERT_EQ(v.sent().size(), 1u);
    const auto f = std::get<bm::TcpPlaceOrder>(v.sent()[0]);
    EXPECT_EQ(f.symbol, "EURUSD");
    EXPECT_EQ(f.side, "buy");
    EXPECT_FALSE(f.stop_loss);
    EXPECT_TRUE(tools[0]->call(R"({"symbol":"eurusd","side":"sell","quantity":1})"));
    EXPECT_EQ(std::get<bm::TcpPlaceOrder>(v.sent()[1]).side, "sell");

    // A missing field is an error and not a refusal text, and the count of frames stays at two: no
    // order goes out on incomplete arguments.
    auto missing = tools[0]->call(R"({"symbol":"EURUSD","side":"BUY"})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `quantity`"), std::string::npos) << missing.error();
    EXPECT_EQ(v.sent().size(), 2u);

    EXPECT_EQ(tools[1]->call(R"({"order_id":"abc"})"), std::string(R"("❌ Invalid ID: abc")"));
    EXPECT_TRUE(tools[2]->call(R"({"whatever":1})")->starts_with("\"📈 Open Positions:"));
    EXPECT_TRUE(tools[2]->call("{}"));
    EXPECT_FALSE(tools[2]->call(""));

    // The tools were built while the host was set, so the offline answer shows that a call asks
    // the assistant for its host anew.
    a->set_app_state(nullptr);
    EXPECT_EQ(tools[2]->call("{}"), std::string(R"("❌ Broker connection offline.")"));
}

TEST(AssistantTools, ModifyOrderPipsBecomeLevelsAroundThePosition) {
    Venue v;
    auto a = std::make_shared<AIAssistant>(nullptr);
    a->set_app_state(v.host);
    const auto modify = trading_tools(a)[1];
    // Position 42 is a sell: its stop goes above the reference, its target below.
    auto r = modify->call(R"({"order_id":"42","sl_pips":20,"tp_pips":30})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->starts_with("\"✅ #42 : ")) << *r;
    ASSERT_EQ(v.sent().size(), 1u);
    const auto m = std::get<bm::TcpModifyOrder>(v.sent()[0]);
    // 20 pips are 0.0020 and 30 pips 0.0030, so the stop of this sell becomes 1.1021 and its
    // target 1.0971.
    EXPECT_NEAR(*m.stop_loss, 1.1001 + 0.002, 1e-9);
    EXPECT_NEAR(*m.take_profit, 1.1001 - 0.003, 1e-9);

    // No such position: nothing is sent.
    auto unknown = modify->call(R"({"order_id":"43","sl_pips":20})");
    ASSERT_TRUE(unknown);
    // The refusal is again a value in JSON quotes, and the one frame counted below is the earlier
    // modify.
    EXPECT_EQ(*unknown, R"("❌ #43 : position not found")");
    EXPECT_EQ(v.sent().size(), 1u);
}

TEST(AssistantActions, FilesStayInTheWorkspace) {
    zz::testing::EnvScope env;
    // Reset before the root is read, so that it is looked up inside this test's environment and
    // not kept from an earlier test.
    data::reset_workspace_root_for_tests();
    auto root = data::get_workspace_root();
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(text_of(execute_ai_action(action::CreateFile{"a/b/c.txt", "hi"}, nullptr)), "File created: a/b/c.txt");
    std::ifstream in(*root / "a" / "b" / "c.txt");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "hi");
    EXPECT_EQ(text_of(execute_ai_action(action::ReadFile{"a/b/c.txt"}, nullptr)), "hi");
    EXPECT_FALSE(execute_ai_action(action::ReadFile{"missing.txt"}, nullptr));
    EXPECT_FALSE(execute_ai_action(action::CreateFile{"../out.txt", "x"}, nullptr));
    EXPECT_FALSE(execute_ai_action(action::CreateFile{(env.root() / "abs.txt").string(), "x"}, nullptr));
    EXPECT_FALSE(std::filesystem::exists(root->parent_path() / "out.txt"));
    EXPECT_FALSE(std::filesystem::exists(env.root() / "abs.txt"));

    // A whole file rewritten, then moved out of the workspace to the trash.
    EXPECT_EQ(text_of(execute_ai_action(action::EditFile{"a/b/c.txt", "second"}, nullptr)), "File saved: a/b/c.txt");
    EXPECT_EQ(text_of(execute_ai_action(action::ReadFile{"a/b/c.txt"}, nullptr)), "second");
    EXPECT_FALSE(execute_ai_action(action::EditFile{"../out.txt", "x"}, nullptr));
    EXPECT_FALSE(std::filesystem::exists(root->parent_path() / "out.txt"));
    EXPECT_EQ(text_of(execute_ai_action(action::DeleteFile{"a/b/c.txt"}, nullptr)), "Moved to the trash: a/b/c.txt");
    EXPECT_FALSE(std::filesystem::exists(*root / "a" / "b" / "c.txt"));
    EXPECT_FALSE(execute_ai_action(action::DeleteFile{"a/b/c.txt"}, nullptr));
    // A link that leads out of the workspace is not followed: reading through
    // it is refused, a folder link is no way out, and a write replaces the
    // link itself, never what it names.
    std::ofstream(env.root() / "outside.txt") << "keep";
    std::filesystem::create_symlink(env.root() / "outside.txt", *root / "link.txt");
    std::filesystem::create_directory_symlink(env.root(), *root / "out");
    const auto refused = execute_ai_action(action::ReadFile{"link.txt"}, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Path link.txt is outside the workspace"), std::string::npos) << refused.error();
    EXPECT_FALSE(execute_ai_action(action::CreateFile{"out/made.txt", "x"}, nullptr));
    EXPECT_FALSE(execute_ai_action(action::EditFile{"out/outside.txt", "x"}, nullptr));
    EXPECT_FALSE(std::filesystem::exists(env.root() / "made.txt"));
    (void)execute_ai_action(action::EditFile{"link.txt", "x"}, nullptr);
    std::ifstream kept(env.root() / "outside.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep");
    // Forgets this test's root before the scope ends, so a later test looks up its own.
    data::reset_workspace_root_for_tests();
}

TEST(AssistantActions, TradingErrorForms) {
    const TradingError e{"bad \"x\""};
    EXPECT_EQ(e.display(), "bad \"x\"");
    // debug() wraps the text in the type's name and escapes its quotes, while display() gives it
    // as it is.
    EXPECT_EQ(e.debug(), R"(TradingError("bad \"x\""))");
}

}  // namespace
}  // namespace zz::inspector

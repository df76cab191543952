// The assistant's actions and tools over a real trade manager whose TCP link
// captures the frames (the broker answers each at once) and a real market
// manager with one price row.
#include <gtest/gtest.h>

#include <fstream>

#include "account/manager/market_sim.hpp"
#include "account/trademanager/fakes.hpp"
#include "inspector/actions.hpp"
#include "support/env_scope.hpp"

namespace zz::inspector {
namespace {

namespace bm = records::binary_message;

class Managers final : public AssistantHost {
public:
    std::shared_ptr<trademanager::TradeManager> trade;
    std::shared_ptr<market::MarketManager> market;
    std::shared_ptr<trademanager::TradeManager> trade_manager() override { return trade; }
    std::shared_ptr<market::MarketManager> market_manager() override { return market; }
};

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
            records::TcpOrderResponse a{.success = true, .message = "Order placed", .position_id = 900};
            if (auto* mod = std::get_if<bm::TcpModifyOrder>(&m)) {
                a.message = "Position modified";
                a.position_id = mod->position_id;
            }
            host->trade->handle_tcp_order_response(a);
        };
        records::TickerSnapshot r;
        r.symbol = "EURUSD";
        r.price = 1.1;
        r.bid_price = 1.0999;
        r.ask_price = 1.1001;
        r.timestamp = 1'700'000'000'000;
        host->market->update_ticker(r);
        records::OpenPosition held;
        held.position_id = "42";
        held.symbol = "EURUSD";
        held.side = 1;  // short
        held.volume = 1;
        host->trade->position_store()->replace_positions({held});
    }
    ~Venue() { host->market->dispose(); }

    std::vector<records::BinaryMessage> sent() {
        std::lock_guard lock(tcp->mutex);
        return tcp->sent;
    }
};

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
    auto pips = order("market", "long");
    pips.sl = 20;
    pips.sl_offset_type = "pips";
    pips.tp = 1.5;
    auto offset_limit = order("LIMIT", "Sell");
    offset_limit.price = 10;
    offset_limit.price_offset_type = "points";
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
    const std::pair<AIAction, std::string> cases[] = {
        {order("market"), "❌ Broker connection offline."},
        {order("STOP"), "❌ Market data unavailable."},
        {action::ModifyOrder{.order_ids = {"1"}}, "❌ Broker connection offline."},
        {action::GetOpenPositions{}, "❌ Broker connection offline."},
        {action::DeleteFile{"x"}, "Action partially implemented."},
        {action::GetMarketQuote{"EURUSD"}, "Action partially implemented."},
        {action::ClosePosition{"1", {}}, "Action partially implemented."},
    };
    for (const auto& [a, answer] : cases) {
        SCOPED_TRACE(action_name(a));
        EXPECT_EQ(text_of(execute_ai_action(a, nullptr)), answer);
    }
}

TEST(AssistantActions, ModifyOrderIdsOneAfterAnother) {
    Venue v;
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

    Venue both;
    (void)execute_ai_action(action::ModifyOrder{.order_ids = {"5"}, .sl = 1.0, .tp = 1.2}, both.host);
    (void)execute_ai_action(action::ModifyOrder{.order_ids = {"6"}}, both.host);
    ASSERT_EQ(both.sent().size(), 2u);
    EXPECT_EQ(std::get<bm::TcpModifyOrder>(both.sent()[0]).action, "modify_position_sl");
    EXPECT_EQ(std::get<bm::TcpModifyOrder>(both.sent()[1]).action, "modify_position_sl");
    EXPECT_EQ(execute_ai_action(action::ModifyOrder{}, both.host), std::string());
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

    auto missing = tools[0]->call(R"({"symbol":"EURUSD","side":"BUY"})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `quantity`"), std::string::npos) << missing.error();
    EXPECT_EQ(v.sent().size(), 2u);

    EXPECT_EQ(tools[1]->call(R"({"order_id":"abc"})"), std::string(R"("❌ Invalid ID: abc")"));
    EXPECT_TRUE(tools[2]->call(R"({"whatever":1})")->starts_with("\"📈 Open Positions:"));
    EXPECT_TRUE(tools[2]->call("{}"));
    EXPECT_FALSE(tools[2]->call(""));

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
    EXPECT_NEAR(*m.stop_loss, 1.1001 + 0.002, 1e-9);
    EXPECT_NEAR(*m.take_profit, 1.1001 - 0.003, 1e-9);

    // No such position: nothing is sent.
    auto unknown = modify->call(R"({"order_id":"43","sl_pips":20})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, R"("❌ #43 : position not found")");
    EXPECT_EQ(v.sent().size(), 1u);
}

TEST(AssistantActions, FilesStayInTheWorkspace) {
    zz::testing::EnvScope env;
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
    data::reset_workspace_root_for_tests();
}

TEST(AssistantActions, TradingErrorForms) {
    const TradingError e{"bad \"x\""};
    EXPECT_EQ(e.display(), "bad \"x\"");
    EXPECT_EQ(e.debug(), R"(TradingError("bad \"x\""))");
}

}  // namespace
}  // namespace zz::inspector

/*
 * Tests three things: which broker answer a trade action accepts as its own, how an answer is put
 * into words, and how open positions are laid out as a text table. A Broker joins a trade manager
 * to a fake link, and the link feeds scripted answers back into the manager from within the send,
 * so execute_trade_action finds them without a real connection. Expected texts, apart from the
 * send failure, are compared whole, emoji and line breaks included, so a change of wording in the
 * formatters has to be made here as well.
 */
#include <gtest/gtest.h>

#include "account/trademanager/inspector.hpp"
#include "fakes.hpp"
#include "history_fixture.hpp"

namespace zz::trademanager::test {
namespace {

// The prefix keeps the outcomes apart: a value and an error with the same text give different
// strings, so one EXPECT_EQ checks both the kind and the wording.
std::string shown(const std::expected<std::string, std::string>& r) { return r ? "ok: " + *r : "failed: " + r.error(); }

using records::OrderKind;
using records::TcpOrderResponse;

// A TCP link whose broker answers each order at once with the given answers.
struct Broker {
    TempDir dir;
    std::shared_ptr<CapturingTcpLink> tcp = std::make_shared<CapturingTcpLink>();
    std::shared_ptr<storage::HistoryStorage> storage =
        std::make_shared<storage::HistoryStorage>(storage::StorageEngine::create(options_in(dir.path)));
    // The lambda captures this, so a Broker has to stay where it was built. Member order matters
    // too: storage is set before the manager can ask for it, and dir, declared first, is destroyed
    // last.
    std::shared_ptr<TradeManager> tm = TradeManager::create({}, HistoryOptions{.storage = [this] { return storage; }});
    std::vector<TcpOrderResponse> answers;
    Broker() {
        tm->executor().set_links(OrderLinks{.tcp = [this]() -> std::shared_ptr<TcpOrderLink> { return tcp; }});
        // The answers are read when an order is sent, not at construction, so a test may fill them
        // in after building the Broker. Each send delivers the whole list in its order.
        tcp->on_send = [this](const records::BinaryMessage&) {
            for (const auto& a : answers) tm->handle_tcp_order_response(a);
        };
        // Position 42 is held before any order goes out, so an answer that names 42 can be told
        // from the result of a new order.
        records::OpenPosition held;
        held.position_id = "42";
        held.symbol = "EURUSD";
        held.volume = 1;
        tm->position_store()->replace_positions({held});
    }
};

records::OrderRequest market() {
    return records::OrderRequest{.kind = OrderKind::Market, .symbol = "EURUSD", .quantity = 0.1};
}

records::OrderRequest modify_sl(std::uint64_t position) {
    return records::OrderRequest{.kind = OrderKind::ModifyStopLoss, .symbol = "EURUSD", .position_id = position,
                                 .new_stop_loss = 1.05, .modify_target = records::ModifyTarget::Position};
}

TEST(AssistantTradeActions, TakesOnlyTheAnswerToItsOwnRequest) {
    struct Case {
        std::string name;
        records::OrderRequest request;
        std::vector<TcpOrderResponse> answers;
        std::expected<std::string, std::string> result;
    };
    // Differs from own_position only in its id, 78 against 77. A match on success or message would
    // take the wrong one.
    const TcpOrderResponse other_position{.success = true, .message = "Position modified", .position_id = 78};
    const TcpOrderResponse own_position{.success = true, .message = "Position modified", .position_id = 77};
    // A market order has no position id of its own to match, so other signs must rule answers out:
    // 42 is already held, and 98 is new but its response_data names GBPUSD while the order is for
    // EURUSD. 99 shows neither sign and is taken.
    const TcpOrderResponse held_closed{.success = true, .message = "Position closed", .position_id = 42};
    const TcpOrderResponse other_symbol{.success = true, .message = "Order placed", .position_id = 98,
                                        .response_data = R"({"symbol":"GBPUSD"})"};
    const TcpOrderResponse new_position{.success = true, .message = "Order placed", .position_id = 99};
    // No answer in time is reported as a value, not an error, because the order did go out. The 5s
    // is fixed text and does not follow the 50 ms wait passed below.
    const std::string no_ack = "📤 Order sent (no broker ack within 5s). Watch position updates for confirmation.";
    const Case cases[] = {
        {"modify answered after another's answer", modify_sl(77), {other_position, own_position},
         "✅ Modified (77)\nPosition modified"},
        {"modify with only another's answer", modify_sl(77), {other_position}, no_ack},
        {"new order skips answers about held positions", market(), {held_closed, other_symbol, new_position},
         "✅ Order Placed (99)\nOrder placed"},
        {"new order with no answer", market(), {}, no_ack},
    };
    for (const auto& c : cases) {
        Broker b;
        b.answers = c.answers;
        EXPECT_EQ(shown(execute_trade_action(c.request, b.tm, std::chrono::milliseconds(50))), shown(c.result)) << c.name;
    }

    Broker b;
    // The link refuses the order, so the result is an error rather than the no-ack text. Only the
    // start of the message is checked.
    b.tcp->queue_failure = "link down";
    auto failed = execute_trade_action(market(), b.tm, std::chrono::milliseconds(50));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("❌ Failed to send order: ")) << failed.error();
}

TEST(AssistantTradeActions, AnswerTexts) {
    struct Case {
        TcpOrderResponse answer;
        std::expected<std::string, std::string> text;
    };
    // The success flag alone does not decide the outcome: "Order 5 not found" fails despite it,
    // and so does a response_data whose own success is false, where "No money" replaces "done". A
    // message inside response_data also wins over the outer one, while text that is not JSON is
    // passed over and "x" stays. The heading follows the wording, with "modified" taking
    // precedence over "order", and the bracketed id may be a position or an order id.
    const Case cases[] = {
        {{.success = true, .message = "Position closed", .position_id = 77}, "✅ Closed (77)\nPosition closed"},
        {{.success = true}, "✅ Trade Success\nAction executed successfully"},
        {{.success = true, .message = "Order 5 not found"}, std::unexpected("❌ Order Placed Failed\nOrder 5 not found")},
        {{.success = true, .error_code = 10006, .message = "done",
          .response_data = R"({"success":false,"error":"No money"})"},
         std::unexpected("❌ Trade Failed [code 10006]\nNo money")},
        {{.success = true, .message = "order modified", .order_id = "5"}, "✅ Modified (5)\norder modified"},
        {{.success = true, .message = "x", .response_data = R"({"message":"Cancelled ok"})"},
         "✅ Cancelled\nCancelled ok"},
        {{.success = true, .message = "x", .response_data = "not json"}, "✅ Trade Success\nx"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(describe_answer(c.answer)), shown(c.text)) << c.answer.message;
}

TEST(AssistantTradeActions, OpenPositionsTable) {
    Broker b;
    // Clears position 42, which the Broker constructor put in; otherwise the empty text would not
    // be reached.
    b.tm->position_store()->replace_positions({});
    EXPECT_EQ(format_open_positions(b.tm), "No open positions.");
    records::OpenPosition p;
    p.position_id = "7";
    p.symbol = "EURUSD";
    p.side = 1;
    p.volume = 0.5;
    p.entry_price = 1.2;
    p.stop_loss = 1.1;
    p.unrealized_pnl = -3.456;
    b.tm->position_store()->replace_positions({p});
    // Side 1 prints as SELL, prices get five decimals, quantity and profit two, so -3.456 becomes
    // -3.46. The take profit was not set and shows as a dash, padded as one character rather than
    // by its bytes, which keeps PnL under its heading.
    const std::string expected = std::string("📈 Open Positions:\n") +
                                 "ID       Symbol     Side   Qty      Entry        SL           TP           PnL       \n" +
                                 std::string(82, '-') + "\n" +
                                 "7        EURUSD     SELL   0.50     1.20000      1.10000      —            -3.46     \n";
    EXPECT_EQ(format_open_positions(b.tm), expected);
}

}  // namespace
}  // namespace zz::trademanager::test

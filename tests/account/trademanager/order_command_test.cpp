/*
 * Follows an order from its JSON params to the reply, through the stages where it can be stopped:
 * reading the params, the connection and provider, building the request, the symbol's volume
 * limits, and the hand-over to a link or venue. The table tests build a new Command or Linked for
 * each case, so managers and sent frames do not carry over. The last two tests skip the dispatcher
 * and call build_order_request and round_request_prices directly.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "account/trademanager/commands.hpp"
#include "commands/invoke_helpers.hpp"
#include "fakes.hpp"
#include "order_command_fixture.hpp"

namespace zz::trademanager {
namespace {

using commands::test_support::err_text;
using nlohmann::json;
using order_test::Command;
using order_test::params;

TEST(OrderCommand, RefusalsBeforeSubmission) {
    // The trailing defaults describe a connected broker with a manager, so a case names them only
    // when its refusal depends on them.
    struct Case {
        std::string name;
        json params;
        std::string error;
        std::string provider = "broker";
        bool connected = true;
        bool with_manager = true;
    };
    // Both keys spell the same field, so giving the two together counts as a duplicate although
    // the names differ.
    json both = params();
    both["sl"] = 1;
    both["stop_loss"] = 2;
    json no_quantity = params();
    no_quantity.erase("quantity");
    // An id must be an unsigned number or a list of them. Both -1 and the text "42" fail while the
    // params are read, before the order itself is looked at.
    json bad_id = params("close");
    bad_id["position_id"] = -1;
    json text_id = params("close");
    text_id["position_ids"] = "42";
    // The target's text is checked even on a market order, which has no use for one.
    json bad_target = params();
    bad_target["modify_target"] = "order";
    // The key partial_qty is a second spelling of partial_quantity, which a later test uses.
    json zero_partial = params("partial");
    zero_partial["partial_qty"] = 0;
    json zero_quantity = params();
    zero_quantity["quantity"] = 0;
    // Still a finite double, so a check for infinity alone would let it through.
    json huge_quantity = params();
    huge_quantity["quantity"] = 1e308;
    // JSON holds this as an integer, but a double cannot hold it exactly: it rounds up to 2^64,
    // which is why the error reads 1.8446744073709552e+19.
    json max_u64_quantity = params();
    max_u64_quantity["quantity"] = std::numeric_limits<std::uint64_t>::max();
    json no_symbol = params();
    no_symbol["symbol"] = "";
    json negative_price = params("limit");
    negative_price["price"] = -1;
    // Has to be negative: a stop loss of 0 means unset and is accepted further down.
    json negative_sl = params();
    negative_sl["stop_loss"] = -2;
    // The target is given so that the case gets past that check and is refused for its volume.
    json zero_volume = params("modify_comprehensive");
    zero_volume["modify_target"] = "position";
    zero_volume["new_volume"] = 0;
    const std::string invalid = "invalid args `params` for command `order`: ";
    // Vizovud appears twice to fix the order of two checks: without a manager the missing manager
    // is reported, and only with one does the provider's own refusal come through.
    const std::vector<Case> cases = {
        {"duplicate", both, invalid + "duplicate field `stop_loss`"},
        {"missing", no_quantity, invalid + "missing field `quantity`"},
        {"negative id", bad_id, invalid + "data did not match any variant of untagged enum IdOrIds"},
        {"text id", text_id, invalid + "data did not match any variant of untagged enum IdOrIds"},
        {"not connected", params(), "Not connected. Please establish connection first.", "broker", false},
        {"no manager", params(), "Trade manager not initialized", "broker", true, false},
        {"vizovud looks at the socket service", params(), "Trade manager not initialized", "vizovud", true, false},
        {"side", params("market", "hold"), "Invalid side: hold. Use 'long' or 'short'"},
        {"bare modify", params("modify"), "Invalid order type: modify"},
        {"modify without target", params("modify_sl"),
         "Modify operations require modify_target parameter (position or pending_order)"},
        {"target on market", bad_target, "Invalid modify target: order. Use 'position' or 'pending_order'"},
        {"zero quantity", zero_quantity, "Invalid quantity: 0"},
        {"zero partial", zero_partial, "Invalid partial quantity: 0"},
        {"huge quantity", huge_quantity, "Invalid quantity: 1e+308"},
        {"quantity of 2^64-1", max_u64_quantity, "Invalid quantity: 1.8446744073709552e+19"},
        {"no symbol", no_symbol, "Invalid symbol: the order names no symbol"},
        {"negative limit price", negative_price, "Invalid price: -1"},
        {"negative stop loss", negative_sl, "Invalid stop loss: -2"},
        {"zero new volume", zero_volume, "Invalid volume: 0"},
        {"bybit", params(), "Bybit trading integration in progress", "bybit"},
        {"fxcm", params(), "FXCM connections carry market data only: orders cannot be placed", "fxcm"},
        {"vizovud", params(), "Vizovud connections only sign in to the terminal: place orders in the Vizovud terminal",
         "vizovud"},
    };
    for (const auto& c : cases) {
        Command cmd;
        cmd.access->is_connected = c.connected;
        cmd.access->provider = c.provider;
        auto manager = TradeManager::create();
        // Filed under the service the provider maps to; under another one, the case would end at
        // "Trade manager not initialized" instead of the refusal it is about.
        if (c.with_manager) cmd.access->managers[service_for_provider(c.provider)] = manager;
        // A manager on the TCP service must not serve socket providers.
        if (service_for_provider(c.provider) != TradeService::Tcp)
            cmd.access->managers.emplace(TradeService::Tcp, TradeManager::create());
        auto reply = cmd.order(c.params);
        ASSERT_FALSE(reply.ok) << c.name << " " << reply.json;
        EXPECT_EQ(err_text(reply), c.error) << c.name;
    }
}

// The limits use the same unit as an order's quantity: lots("EURUSD", 0.01, 100, 0.01) accepts
// 0.01 to 100 in steps of 0.01.
records::SymbolConfig lots(std::string symbol, double min, double max, double step) {
    records::SymbolConfig c;
    c.symbol = std::move(symbol);
    c.digits = 5;
    c.volume_min = min;
    c.volume_max = max;
    c.volume_step = step;
    return c;
}

// A manager on the TCP service whose link takes every frame.
struct Linked {
    Command cmd;
    std::shared_ptr<TradeManager> manager = TradeManager::create();
    std::shared_ptr<test::CapturingTcpLink> link = std::make_shared<test::CapturingTcpLink>();
    Linked() {
        // The lambda keeps its own copy of the link pointer instead of capturing this, so it does
        // not depend on where the Linked object lives.
        manager->executor().set_links(OrderLinks{.tcp = [l = link]() -> std::shared_ptr<TcpOrderLink> { return l; }});
        // Without this entry EURUSD would be refused as an unknown symbol, just as NOPE is below.
        manager->instrument_table().set_instruments({lots("EURUSD", 0.01, 100, 0.01)});
        cmd.access->managers[TradeService::Tcp] = manager;
    }
};

// The answer says whether the order was checked and handed to the link: a
// refused one is never "Order submitted", and nothing reaches the broker.
TEST(OrderCommand, AnswersAfterTheRoutersCheckAndHandOver) {
    struct Case {
        std::string name;
        json params;
        std::string error;  // empty: submitted
    };
    // Takes the params by value, so a shared base such as limit is unchanged for the next case.
    auto with = [](json p, const char* key, json v) {
        p[key] = std::move(v);
        return p;
    };
    json limit = params("limit");
    // The edges matter here. 0.07 is seven steps of 0.01, yet dividing the two as doubles gives
    // slightly more than 7, so the step check needs a tolerance; 0.015 is one and a half steps and
    // is refused. 100 is the maximum itself and passes. 1e12 is measured against the symbol's
    // maximum, while 2e12 is stopped by a general limit whose text names no symbol. A stop loss of
    // 0 counts as unset, but a take profit of -1 is an error.
    const std::vector<Case> cases = {
        {"plain", params(), ""},
        {"unset stop loss", with(params(), "stop_loss", 0), ""},
        {"on the step", with(params(), "quantity", 0.07), ""},
        {"largest", with(params(), "quantity", 100), ""},
        {"limit with price", with(limit, "price", 1.1), ""},
        {"unknown symbol", with(params(), "symbol", "NOPE"), "Unknown symbol: NOPE is not traded on this connection"},
        {"denormal", with(params(), "quantity", 1e-320),
         "Invalid quantity: 1e-320 is below the smallest volume of EURUSD, 0.01"},
        {"below minimum", with(params(), "quantity", 0.001),
         "Invalid quantity: 0.001 is below the smallest volume of EURUSD, 0.01"},
        {"above maximum", with(params(), "quantity", 1e12),
         "Invalid quantity: 1000000000000 is above the largest volume of EURUSD, 100"},
        {"beyond any venue", with(params(), "quantity", 2e12), "Invalid quantity: 2000000000000"},
        {"between steps", with(params(), "quantity", 0.015),
         "Invalid quantity: 0.015 is not a whole number of EURUSD steps of 0.01"},
        {"limit without price", limit, "Limit orders require a price"},
        {"stop without price", params("stop"), "Stop orders require a stop price"},
        {"price rounding to nothing", with(limit, "price", 0.000001), "Invalid price: 0"},
        {"negative take profit", with(params(), "take_profit", -1), "Invalid take profit: -1"},
        {"partial below minimum", with(with(params("partial"), "position_id", 7), "partial_quantity", 0.001),
         "Invalid partial quantity: 0.001 is below the smallest volume of EURUSD, 0.01"},
    };
    // With five digits the limit price 0.000001 rounds to 0. The price is checked after rounding,
    // so the error names 0 and not the price that was given.
    test::RegistryScope registry;
    registry.digits("EURUSD", 5);
    for (const auto& c : cases) {
        Linked l;
        auto reply = l.cmd.order(c.params);
        if (c.error.empty()) {
            EXPECT_EQ(reply.json, "\"Order submitted\"") << c.name;
            // Exactly one frame, so an order sent twice fails the case too.
            EXPECT_EQ(l.link->sent.size(), 1u) << c.name;
        } else {
            EXPECT_EQ(err_text(reply), c.error) << c.name;
            EXPECT_TRUE(l.link->sent.empty()) << c.name;
        }
    }
}

// A link that cannot take the order: the answer is the failure, not a submission.
TEST(OrderCommand, AnUnsentOrderIsReportedAsSuch) {
    Linked l;
    // The order itself passes the checks and fails only at the hand-over, so the link's own words
    // come back unchanged.
    l.link->queue_failure = "Order send failed: channel closed";
    auto reply = l.cmd.order(params());
    EXPECT_EQ(err_text(reply), "Order send failed: channel closed");
    // This manager has neither links nor instruments. Which of the two stops the order is left
    // open, so only the failure is checked.
    l.cmd.access->managers[TradeService::Tcp] = TradeManager::create();
    reply = l.cmd.order(params());
    EXPECT_FALSE(reply.ok);
}

// A venue that answers each request by its id (Binance's WebSocket API): the
// reply is the venue's answer; a failure with the venue's code is its
// refusal, one without a code the link's own words (not sent, or no answer
// before the connection dropped), given as they are.
TEST(OrderCommand, AVenueAnswerBecomesTheReply) {
    // Stands in for the venue's request format. Its fixed id b-1 is the order_id that the answers
    // below carry, which ties them to the request. The order has no stop loss or take profit, so
    // the list of follow-up orders is empty, and cancel and amend return errors because no case
    // should get that far.
    struct IdApi final : WebSocketOrderApi {
        std::string market_type() const override { return "spot"; }
        std::expected<std::string, std::string> build_main_order(const records::OrderRequest&) const override {
            return std::string(R"({"id":"b-1","method":"order.place"})");
        }
        std::vector<std::string> build_sltp_orders(const std::string&, records::OrderSide, double,
                                                   std::optional<double>, std::optional<double>) const override {
            return {};
        }
        std::expected<std::string, std::string> build_cancel_request(const std::string&, std::optional<std::uint64_t>,
                                                                      std::optional<std::string>) const override {
            return std::unexpected(std::string("not used"));
        }
        std::expected<std::string, std::string> build_amend_request(const records::OrderRequest&) const override {
            return std::unexpected(std::string("not used"));
        }
    };
    struct Case {
        const char* name;
        records::TcpOrderResponse answer;
        bool ok;
        std::string text;  // the reply's JSON text when ok, else its error
    };
    const std::string dropped =
        "Buy 1 EURUSD (MARKET): the trading connection dropped before the venue answered, so it may or may not have "
        "been carried out; check your open orders and positions at the venue";
    // The error code field is unsigned, so -2010 is stored as 4294965286 and must be read back as
    // signed to print "(code -2010)". The dropped case leaves the code unset, which is what keeps
    // its message free of the refusal prefix.
    const Case cases[] = {
        {"accepted", {.success = true, .message = "Order accepted", .order_id = "b-1"}, true, "\"Order accepted\""},
        {"refused with the venue's code",
         {.success = false, .error_code = static_cast<std::uint32_t>(-2010), .message = "Account has insufficient balance",
          .order_id = "b-1"},
         false,
         "The venue refused the order: Account has insufficient balance (code -2010)"},
        {"no answer before the drop", {.success = false, .message = dropped, .order_id = "b-1"}, false, dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command cmd;
        cmd.access->provider = "binance";
        auto manager = TradeManager::create();
        // Set here as well as on the fake access, so that the manager and the command agree on the
        // provider.
        manager->set_provider("binance");
        manager->executor().set_links(OrderLinks{.websocket = std::make_shared<IdApi>()});
        manager->instrument_table().set_instruments({lots("EURUSD", 0.01, 100, 0.01)});
        cmd.access->managers[TradeService::WebSocket] = manager;
        // The test keeps the receiving end of the trading queue and plays the venue. The wake set
        // below holds raw pointers, so the receiver and the manager must both be alive for as long
        // as requests can be sent.
        auto [sender, receiver] = TextQueue::create();
        // The venue answers the request as it arrives.
        receiver->set_wake([r = receiver.get(), m = manager.get(), answer = c.answer] {
            // Takes the request off the queue before answering; a wake that finds nothing queued
            // gives no answer.
            if (r->try_recv()) m->handle_tcp_order_response(answer);
        });
        // Handed over only once the wake is in place, since a request queued earlier would find
        // nobody to answer it.
        manager->set_trading_sender(sender);
        auto reply = cmd.order(params());
        EXPECT_EQ(reply.ok, c.ok);
        if (c.ok) EXPECT_EQ(reply.json, c.text);
        else EXPECT_EQ(err_text(reply), c.text);
        // Takes the sender away while the receiver still exists: the manager is destroyed after it
        // and must not send into a queue that is being torn down.
        manager->set_trading_sender(nullptr);
    }
}

TEST(OrderCommand, ParamsBecomeTheRequest) {
    // The capitals here, and in the target below, are deliberate: kind, side and target are
    // matched without regard to case.
    json p = params("Modify_Comprehensive", "Sell");
    p["modify_target"] = "Position";
    p["position_ids"] = json::array({42, 43});
    p["price"] = 1.5;
    // Unlike sl and stop_loss, sl and NewSL are separate fields and may be given together. The new
    // stop loss comes from NewSL, so 0.9 is expected below and not 1.0.
    p["sl"] = 1.0;
    p["NewSL"] = 0.9;
    auto parsed = records::json::from_json_value<records::OrderParams>(p);
    ASSERT_TRUE(parsed) << parsed.error();
    auto r = build_order_request(*parsed);
    ASSERT_TRUE(r) << r.error();
    // The comprehensive modify is carried as ModifyPrice, and the plain price of 1.5 ends up as
    // its new price.
    EXPECT_EQ(r->kind, records::OrderKind::ModifyPrice);
    EXPECT_EQ(r->side, records::OrderSide::Sell);
    EXPECT_EQ(r->modify_target, records::ModifyTarget::Position);
    // The first id of the list also fills the single id, so 42 appears in both fields.
    EXPECT_EQ(r->position_id, 42u);
    EXPECT_EQ(r->position_ids, (std::vector<std::uint64_t>{42, 43}));
    EXPECT_EQ(r->new_price, 1.5);
    EXPECT_EQ(r->new_stop_loss, 0.9);
    EXPECT_FALSE(r->new_take_profit);
    EXPECT_EQ(r->quantity, 1.0);
    EXPECT_FALSE(r->account_id);
    // An empty list is accepted, but it has no first id to copy, so the single id is left without
    // a value.
    p["position_ids"] = json::array();
    r = build_order_request(*records::json::from_json_value<records::OrderParams>(p));
    EXPECT_FALSE(r->position_id);
    EXPECT_EQ(r->position_ids, std::vector<std::uint64_t>{});
}

TEST(OrderCommand, PricesAreRoundedToTheSymbolsDigits) {
    test::RegistryScope registry;
    registry.digits("EURUSD", 5);
    registry.digits("IDX", 0);
    struct Case {
        std::string symbol;
        double in, out;
    };
    // Halves round away from zero: with no digits, 2.5 gives 3 and -2.5 gives -3, where rounding
    // to even would give 2 and -2. With five digits, 1.23456789 goes up to 1.23457 and 1.234564
    // down to 1.23456. OTHER has no digits registered, so its price passes through untouched.
    const std::vector<Case> cases = {{"EURUSD", 1.23456789, 1.23457}, {"EURUSD", 1.234564, 1.23456},
                                     {"IDX", 2.5, 3},                 {"IDX", -2.5, -3},
                                     {"OTHER", 1.23456789, 1.23456789}};
    for (const auto& c : cases) {
        // The same input goes into two price fields to show that both are rounded. The quantity
        // has more decimals than the registered digits allow, so it would change visibly if
        // rounding touched it.
        records::OrderRequest r{.symbol = c.symbol, .quantity = 0.123456789, .stop_loss = c.in, .new_price = c.in};
        round_request_prices(r);
        EXPECT_EQ(r.stop_loss, c.out) << c.symbol << " " << c.in;
        EXPECT_EQ(r.new_price, c.out) << c.symbol << " " << c.in;
        EXPECT_EQ(r.quantity, 0.123456789);
    }
}

}  // namespace
}  // namespace zz::trademanager

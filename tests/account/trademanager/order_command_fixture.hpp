/*
 * Lets tests run the order command through a dispatcher with no connection behind it. What the
 * command learns about the connection, the provider and the managers comes from plain fields,
 * which a test changes through the access pointer kept beside the dispatcher.
 */
#pragma once
// The order command under test: a dispatcher with the trade commands over a
// fake trade access, and the parameters of a plain order.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/trademanager/commands.hpp"
#include "commands/invoke_helpers.hpp"
#include "fakes.hpp"

namespace zz::trademanager::order_test {

using commands::test_support::call;
using nlohmann::json;

struct FakeAccess final : TradeAccess {
    bool is_connected = true;
    std::string provider = "broker";
    std::map<TradeService, std::shared_ptr<TradeManager>> managers;
    bool connected() const override { return is_connected; }
    std::string current_provider() const override { return provider; }
    // A service without an entry gives null, which is how a test plays a manager that was not set
    // up.
    std::shared_ptr<TradeManager> trade_manager(TradeService s) const override {
        auto it = managers.find(s);
        return it == managers.end() ? nullptr : it->second;
    }
};

struct Command {
    // Shared with the registered commands, so a change made after construction counts for the next
    // order.
    std::shared_ptr<FakeAccess> access = std::make_shared<FakeAccess>();
    commands::Dispatcher dispatcher;
    Command() {
        dispatcher.manage(commands::test_support::placeholder_state());
        EXPECT_TRUE(register_trade_commands(dispatcher, access));
    }
    commands::Reply order(json params) { return *call(dispatcher, "order", json{{"params", std::move(params)}}); }
};

// Complete for a market order; limit and stop orders still need a price, and modify kinds a
// target.
inline json params(std::string order = "market", std::string side = "buy") {
    return json{{"symbol", "EURUSD"}, {"side", side}, {"order", order}, {"quantity", 1}};
}

}  // namespace zz::trademanager::order_test

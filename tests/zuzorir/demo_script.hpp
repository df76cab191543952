#pragma once
// The fake broker as the order tests meet it: a demo account in USD at
// 1:100 that lists one forex symbol and quotes it every 40 ms.
#include <chrono>
#include <string>

#include "fake_broker.hpp"
#include "records/broker.hpp"

namespace zz::app {

// A forex symbol traded in lots of 100,000, from 0.01 to 100 lots.
inline records::SymbolConfig forex_symbol(std::string symbol) {
    records::SymbolConfig c;
    c.symbol = std::move(symbol);
    c.symbol_type = "forex";
    c.digits = 5;
    c.contract_size = 100000;
    c.volume_min = 0.01;
    c.volume_max = 100;
    c.volume_step = 0.01;
    c.base_asset = c.symbol.substr(0, 3);
    c.quote_asset = c.symbol.substr(3);
    return c;
}

inline fakebroker::Script demo_script(std::string server, const std::string& symbol, double bid, double ask) {
    fakebroker::Script s;
    s.login.auth.account_name = "Demo";
    s.login.auth.account_type = "demo";
    s.login.auth.currency = "USD";
    s.login.auth.server = std::move(server);
    s.login.auth.leverage = 100;
    s.catalogue = {forex_symbol(symbol)};
    s.quotes = {{symbol, {bid, ask}}};
    s.quote_every = std::chrono::milliseconds(40);
    return s;
}

}  // namespace zz::app

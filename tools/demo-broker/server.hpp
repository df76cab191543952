#pragma once
// The demo broker: the market, the dealing desk and the candle history
// behind two listeners on 127.0.0.1, the broker protocol (length-framed
// `BinaryMessage`s) and HTTP for the history. Everything runs on the
// broker's own threads until it is destroyed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desk.hpp"
#include "market.hpp"

namespace zz::demobroker {

struct Options {
    std::uint16_t port = 0;          // 0: a free port
    std::uint16_t history_port = 0;  // 0: a free port
    std::uint64_t seed = 1;
    // Off: prices move only through `set_quote` (for tests).
    bool moving = true;
    std::chrono::milliseconds step{100};      // how often the market moves
    std::chrono::milliseconds refresh{1000};  // positions, balance and daily figures
    // A busy feed: made-up symbols after the real ones in the catalogue, and
    // the subscribed symbols ticking this many times a second in all, in
    // turn (the others go on with their own walk).
    std::size_t generated_symbols = 0;
    std::optional<double> quote_rate;
    DeskSettings desk;
};

class DemoBroker {
public:
    // Throws std::system_error when a port cannot be bound.
    explicit DemoBroker(Options options = {});
    ~DemoBroker();
    DemoBroker(const DemoBroker&) = delete;
    DemoBroker& operator=(const DemoBroker&) = delete;

    std::string address() const;       // "127.0.0.1:<port>"
    std::string history_base() const;  // "http://127.0.0.1:<port>"

    // Puts a quote in place, sends it to the subscribers and lets the desk
    // react, as if the market had ticked there; returns once done.
    std::optional<Quote> set_quote(const std::string& symbol, double bid, std::optional<double> ask = std::nullopt);
    std::optional<Quote> quote(const std::string& symbol) const;
    Valuation value(std::uint64_t account) const;
    // The account's open positions, as its book holds them now.
    std::vector<records::LivePosition> positions(std::uint64_t account) const;
    std::int64_t start_ms() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zz::demobroker

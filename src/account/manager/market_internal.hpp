#pragma once
// Pieces shared by the manager's source files; not part of its interface.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/manager/market_manager.hpp"

namespace zz::market {

// One line on standard output.
void say(std::string_view line);

// Debug form of a name list: ["A", "B"].
std::string debug_list(const std::vector<std::string>& names);

class MarketManager::BatchTask {
public:
    BatchTask(std::shared_ptr<MarketManager> manager, AppHandle app);
    // One 16 ms cycle; false once the manager is disposed or gone.
    bool cycle();

private:
    void price_snapshot(MarketManager& m);
    void watchlist_upkeep(MarketManager& m);

    std::weak_ptr<MarketManager> manager_;
    AppHandle app_;
    std::chrono::steady_clock::time_point price_snapshot_clock_;
    std::chrono::steady_clock::time_point watchlist_upkeep_clock_;
    std::chrono::steady_clock::time_point ticker_batch_clock_;
    PendingBySymbol<TickerSnapshot> ticker_backlog_;
    PendingBySymbol<TickerSnapshot> spare_prices_;
    PendingBySymbol<PriceTick> spare_ticks_;
    // By symbol number: whether the watchlist holds it (numbers past the end: no).
    std::vector<std::uint8_t> watched_;
    bool watching_ = false;
    std::uint64_t watch_version_ = ~std::uint64_t{0};
    std::string buffer_;
    std::string text_;
};

// Appends the binary records of one batch.
void append_quote_record(std::string& out, std::string_view symbol, double bid, double ask, std::uint64_t time);
// The same with the key already computed (symbol_hash of the symbol).
void append_quote_record(std::string& out, std::uint32_t key, double bid, double ask, std::uint64_t time);
void append_position_record(std::string& out, std::string_view id, double profit, double percent);
void append_account_record(std::string& out, const AccountView& account);
// A byte buffer as the JSON array of its byte values.
void append_byte_array(std::string& out, std::string_view bytes);

// Writes one file path's newest content last. Every save of a path goes
// through one process-wide slot: a save that arrives while one is being
// written waits its turn, and of several waiting saves only the newest
// (highest sequence number) is written.
namespace file_writer {
// Sequence numbers order snapshots process-wide; take one before copying state.
std::uint64_t next_sequence();
// `render` runs on the writing thread: the content, nothing to skip the write,
// or a failure text. `report` gets the failure text of the render or the write.
using Render = std::function<std::expected<std::optional<std::string>, std::string>()>;
void submit(MarketRuntime& runtime, const std::filesystem::path& path, std::uint64_t sequence, Render render,
            std::function<void(const std::string&)> report, std::string write_error_prefix);
}  // namespace file_writer

}  // namespace zz::market

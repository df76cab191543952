#pragma once
// The trade history of one connection: per account, the closed positions and
// the completed orders, newest first and at most 500 of each, merged from the
// connectors' updates, sealed into the history storage and shown through the
// history events. A fresh session first shows the newest 50 stored records of
// each kind, then asks the venue for what followed them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "account/trademanager/live/common.hpp"
#include "account/trademanager/storage/history_storage.hpp"
#include "records/history.hpp"
#include "records/order_records.hpp"

namespace zz::commands {
class Dispatcher;
}

namespace zz::trademanager {

inline constexpr std::size_t kHistoryCap = 500;
inline constexpr std::size_t kFirstLoadCount = 50;
inline constexpr std::chrono::milliseconds kSyncDelay{500};
inline constexpr std::uint64_t kDefaultLookBackMs = 1'209'600'000;
inline constexpr std::uint64_t kLargestMsStart = 10'000'000'000'000;

// Asks a venue for an account's history; the records come back later through
// `apply_history_update`. `to` 0 means no upper bound. Blocks while asking.
class HistoryProvider {
public:
    virtual ~HistoryProvider() = default;
    [[nodiscard]] virtual std::expected<void, std::string> request_history(std::uint64_t account, std::uint64_t from,
                                                                           std::uint64_t to) = 0;
};

using StorageSource = std::function<std::shared_ptr<storage::HistoryStorage>()>;

struct HistoryOptions {
    StorageSource storage;  // empty: the process-wide storage
    Scheduler schedule;     // empty: the shared runtime's timer
    Clock now = wall_clock_ms;
};

class HistoryManager {
public:
    explicit HistoryManager(SharedAppSlot slot, HistoryOptions options = {});

    void register_history_provider(std::uint64_t account, std::shared_ptr<HistoryProvider> provider);
    void apply_history_update(records::HistoryUpdate update);
    // A strategy's order, told before it is sent (the venue's records of it
    // may come back before the sending returns). The venue knows nothing of
    // strategies: History names the strategy as the reason of the closes it
    // asked for and marks the completed order of the open it placed.
    void note_strategy_order(const records::OrderRequest& request);
    // The order was not sent after all.
    void forget_strategy_order(const records::OrderRequest& request);
    void refresh_history_views();
    void clear_position_history();
    void clear_order_history();

    // Blocking (storage reads); the venue is asked later in the background.
    void load_history_session(std::uint64_t account);
    // The account's venue hands each order and deal id out once per session
    // of its own (a broker that starts afresh when restarted): its history is
    // told apart by session, each session starting at the first record that
    // takes up an id an earlier record had (`history_sessions` event).
    void watch_broker_sessions(std::uint64_t account);
    // The start times (ms) of the account's sessions after its first, oldest
    // first; empty when one session holds it all or it is not watched.
    std::vector<std::uint64_t> broker_sessions(std::uint64_t account) const;
    // Blocking (storage reads, the provider's request).
    [[nodiscard]] std::expected<void, std::string> sync_history(std::uint64_t account,
                                                                std::optional<std::uint64_t> from,
                                                                std::optional<std::uint64_t> to);

    // Copies of what is held, for the strategy queries and callers that edit
    // positions in place (then `refresh_history_views`).
    std::vector<records::ClosedPosition> closed_positions(std::uint64_t account) const;
    std::vector<records::CompletedOrder> completed_orders(std::uint64_t account) const;
    void edit_closed_positions(std::uint64_t account,
                               const std::function<void(std::vector<records::ClosedPosition>&)>& edit);

    // Strategy deal and order queries over every account's history.
    double deal_value(std::int32_t ticket, const std::string& key, std::int32_t index) const;
    std::string deal_text(std::int32_t ticket, const std::string& key, std::int32_t index) const;
    std::int32_t deal_ticket_at(std::int32_t index) const;
    std::vector<std::int64_t> select_deals(std::int64_t from, std::int64_t to, const std::string& symbol,
                                           double magic) const;
    std::vector<std::int64_t> select_orders(std::int64_t from, std::int64_t to, const std::string& symbol,
                                            double magic) const;

    bool account_loaded(std::uint64_t account) const;
    bool account_syncing(std::uint64_t account) const;

private:
    // Emits `history_sessions` for a watched account when its sessions
    // changed (`always`: also when not).
    void tell_sessions(std::uint64_t account, bool always);
    struct State;
    std::shared_ptr<State> s_;
};

// The shortest decimal text of a magic number ("7", "7.5").
std::string magic_text(double magic);
// Whether a comment carries the strategy marker "Bot Magic: " followed by a
// word that reads as exactly this number (7 does not match 77).
bool comment_has_magic(const std::string& comment, double magic);

// What the `trigger_history_sync` command needs from the application: the
// history of the current provider's trade manager, or null.
class HistoryAccess {
public:
    virtual ~HistoryAccess() = default;
    virtual std::shared_ptr<HistoryManager> current_history() const = 0;
};

[[nodiscard]] bool register_history_commands(commands::Dispatcher& dispatcher, std::shared_ptr<HistoryAccess> access);

}  // namespace zz::trademanager

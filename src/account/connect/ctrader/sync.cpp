// Symbol subscriptions and history requests of a cTrader connection.
#include <algorithm>

#include <fmt/format.h>

#include "account/connect/ctrader/service.hpp"
#include "account/trademanager/history/mod.hpp"
#include "account/trademanager/storage/mod.hpp"
#include "base/log.hpp"

namespace zz::ctrader {
namespace {

bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Holds the service weakly, because the service owns the trade manager that holds this provider; a
// shared handle would keep both alive forever.
class HistoryRequests final : public trademanager::HistoryProvider {
public:
    explicit HistoryRequests(std::weak_ptr<CTraderService> s) : s_(std::move(s)) {}
    std::expected<void, std::string> request_history(std::uint64_t account, std::uint64_t from,
                                                     std::uint64_t to) override {
        // Success here only means the call was made: with the service gone nothing is requested,
        // and the order and deal lists arrive later as separate messages.
        if (auto s = s_.lock()) ctrader_history_sync_task(*s, account, from, to);
        return {};
    }

private:
    std::weak_ptr<CTraderService> s_;
};

}  // namespace

bool ctrader_subscribe_resolved(CTraderService& s, const std::vector<std::string>& names) {
    const auto map = s.symbol_name_map.get();
    const std::uint64_t account = s.stored_account_id();
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard l(s.subscribed_spot_ids.mutex);
        for (const auto& n : names) {
            auto it = map.find(n);
            if (it == map.end()) continue;
            // The insert both tests and marks the id, so a repeated name, or two names with one
            // id, yields a single entry, and a second caller finds the id already taken.
            if (s.subscribed_spot_ids.value.insert(it->second).second) ids.push_back(it->second);
        }
    }
    if (ids.empty()) return false;
    // One hold for the spot request and its trend-bar requests: they reach
    // the queue together and in order.
    std::lock_guard q(s.outbound_sender.mutex);
    const auto& sender = s.outbound_sender.value;
    if (!sender) return true;
    (void)sender->push(build_subscribe_spots_req(account, ids));
    // Taken while the sender's lock is held; code that needs both locks must keep this order or
    // risk a deadlock.
    std::lock_guard t(s.subscribed_trendbar_ids.mutex);
    for (auto id : ids)
        if (s.subscribed_trendbar_ids.value.insert(id).second)
            (void)sender->push(build_subscribe_live_trendbar_req(account, id));
    return true;
}

void ctrader_subscribe_symbols(CTraderService& s, const std::vector<std::string>& names) {
    std::vector<std::string> selected;
    {
        // Wanted names, the name map and the subscribed ids are compared as one consistent state.
        // The block must end before ctrader_subscribe_resolved, which takes two of these
        // non-recursive locks again.
        std::scoped_lock l(s.resubscribe_symbols.mutex, s.symbol_name_map.mutex, s.subscribed_spot_ids.mutex);
        auto& wanted = s.resubscribe_symbols.value;
        for (const auto& n : names) {
            if (!has(wanted, n)) {
                wanted.push_back(n);
                selected.push_back(n);
                continue;
            }
            // A name already wanted is selected again unless its id is subscribed, which covers
            // names recorded before the symbol list could resolve them.
            auto it = s.symbol_name_map.value.find(n);
            if (it != s.symbol_name_map.value.end() && s.subscribed_spot_ids.value.contains(it->second)) continue;
            selected.push_back(n);
        }
    }
    // Until the symbol list is in, the names just stay recorded in resubscribe_symbols.
    if (!s.symbols_received.load() || selected.empty()) return;
    (void)ctrader_subscribe_resolved(s, selected);
}

// Forgets the names first, then frees their spot ids so that a later subscribe sends them again.
// The trend-bar ids stay marked, so that subscribe sends no second trend-bar request.
void ctrader_unsubscribe_symbols(CTraderService& s, const std::vector<std::string>& names) {
    {
        std::lock_guard l(s.resubscribe_symbols.mutex);
        std::erase_if(s.resubscribe_symbols.value, [&](const std::string& n) { return has(names, n); });
    }
    const auto map = s.symbol_name_map.get();
    const std::uint64_t account = s.stored_account_id();
    std::vector<std::uint64_t> ids;
    for (const auto& n : names)
        if (auto it = map.find(n); it != map.end()) ids.push_back(it->second);
    if (!ids.empty()) {
        std::lock_guard l(s.subscribed_spot_ids.mutex);
        for (auto id : ids) s.subscribed_spot_ids.value.erase(id);
    }
    if (account == 0 || ids.empty()) return;
    ctrader_send_frame(s, build_unsubscribe_spots_req(account, ids));
}

// The account argument is ignored in favour of the stored one.
void ctrader_history_sync_task(CTraderService& s, std::uint64_t, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t account = s.stored_account_id();
    if (account == 0) return;
    if (to == 0) to = s.wall_ms();
    // Ranges of one second or less are skipped: from 5000 to 6000 asks nothing, from 4999 does.
    // The first test keeps the unsigned subtraction from wrapping.
    if (to < 1000 || from >= to - 1000) {
        base::log::out("🔄 [cTrader] History for account {} is already up to date", account);
        return;
    }
    base::log::out("📡 [cTrader] Fetching history from {} to {}", from, to);
    ctrader_send_frame(s, build_order_list_req(account, from, to));
    ctrader_send_frame(s, build_deal_list_req(account, from, to));
}

std::shared_ptr<trademanager::HistoryProvider> make_ctrader_history_provider(std::weak_ptr<CTraderService> s) {
    return std::make_shared<HistoryRequests>(std::move(s));
}

void ctrader_store_history(records::ClosedPosition position, std::uint64_t account) {
    // One key per account and position, so a corrected position goes under the same key as its
    // earlier record.
    const std::string key = fmt::format("history:{}:{}", account, position.position_id);
    const auto& engine = trademanager::storage::global_storage().engine;
    if (engine) (void)engine->store_encrypted(key, position);
}

}  // namespace zz::ctrader

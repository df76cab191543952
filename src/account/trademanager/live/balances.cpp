/*
 * Stores the account record and the asset balances, and emits a JSON event after a change if an
 * application handle is set. Authentication metadata creates the record; margin updates before
 * that are dropped, while balance updates are stored either way. The record holds its own copy of
 * the balances, rebuilt from the map by margin and balance updates before "account_update" goes
 * out. Locks nest in the order account, balances, slot.
 */
#include "account/trademanager/live/balances.hpp"

#include <cstdio>

#include "records/json/core.hpp"
#include "base/log.hpp"

namespace zz::trademanager {
namespace {
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

std::optional<records::AccountInfo> AccountStore::get_account() const {
    std::lock_guard lock(account_mutex_);
    return account_;
}

std::optional<records::AssetBalance> AccountStore::get_balance(const std::string& asset) const {
    std::lock_guard lock(balances_mutex_);
    auto it = balances_.find(asset);
    if (it == balances_.end()) return std::nullopt;
    return it->second;
}

// Takes the lock and leaves the copying to balances_locked, which the update methods call with the
// lock already held.
std::vector<records::AssetBalance> AccountStore::get_balances() const {
    std::lock_guard lock(balances_mutex_);
    return balances_locked();
}

std::vector<records::AssetBalance> AccountStore::balances_locked() const {
    std::vector<records::AssetBalance> out;
    out.reserve(balances_.size());
    // The std::map iterates by key, so the list comes out sorted by asset name.
    for (const auto& [_, b] : balances_) out.push_back(b);
    return out;
}

double AccountStore::get_equity() const {
    std::lock_guard lock(account_mutex_);
    // Without an account the result is 0.0, which a caller can't tell from a real equity of zero;
    // get_account shows the difference.
    return account_ ? account_->equity : 0.0;
}

void AccountStore::update_account_auth_metadata(const std::string& account_id,
                                                const std::string& account_name,
                                                const std::string& account_type,
                                                const std::string& currency, const std::string& server,
                                                std::uint32_t leverage, const std::string& provider_id) {
    {
        std::lock_guard lock(account_mutex_);
        const std::string type = lower(account_type);
        // Margin as a percentage of the position value: leverage 100 gives 1.0, leverage 30 about
        // 3.33. Zero leverage gives 0.0 instead of a division by zero.
        const double percent = leverage == 0 ? 0.0 : 100.0 / static_cast<double>(leverage);
        // A new record needs some type, so anything but "live" becomes Demo. An existing record
        // changes type only on "demo" or "live" and keeps its type for other text.
        if (!account_) {
            records::AccountInfo a;
            a.account_type = type == "live" ? records::AccountType::Live : records::AccountType::Demo;
            account_ = std::move(a);
        } else if (type == "demo") {
            account_->account_type = records::AccountType::Demo;
        } else if (type == "live") {
            account_->account_type = records::AccountType::Live;
        }
        account_->account_id = account_id;
        account_->account_name = account_name;
        account_->base_currency = currency;
        account_->server = server;
        account_->provider = provider_id;
        account_->max_leverage = static_cast<double>(leverage);
        account_->margin_requirement_percent = percent;
    }
    // The account lock ended with the block above, so readers of the account aren't held up while
    // the event is built and sent.
    std::lock_guard slot_lock(slot_->mutex);
    if (!slot_->handle) return;
    records::json::JsonWriter w;
    w.begin_object();
    w.key("account_id");
    w.string_value(account_id);
    w.key("account_name");
    w.string_value(account_name);
    w.key("account_type");
    // Sends the type text as it was passed in, not the lowered form used for the comparison.
    w.string_value(account_type);
    w.key("currency");
    w.string_value(currency);
    w.key("leverage");
    w.u64_value(leverage);
    w.key("provider_id");
    w.string_value(provider_id);
    w.key("server");
    w.string_value(server);
    w.end_object();
    emit_locked(*slot_, "account_auth_metadata", w.take());
}

void AccountStore::update_account_margins(const records::AccountMarginUpdate& u) {
    std::lock_guard lock(account_mutex_);
    if (!account_) return;
    account_->equity = u.equity;
    account_->margin_used = u.margin_used;
    account_->margin_available = u.margin_available;
    account_->margin_level = u.margin_level;
    account_->free_margin = u.free_margin;
    account_->timestamp = u.timestamp;
    // Taken while account_mutex_ is held. Reversing this order anywhere could deadlock with the
    // other methods that hold both.
    std::lock_guard balances_lock(balances_mutex_);
    account_->balances = balances_locked();
    // Runs with both locks held, so the event matches the stored record and later updates can't
    // overtake it. The emitted handler must not call back into this store on the same thread,
    // because the mutexes are not recursive.
    emit_account_update(*account_);
}

void AccountStore::update_balances(const records::BalanceUpdate& u) {
    std::optional<std::string> account_id;
    {
        // Copies the id out and lets go of the lock; the new balance has no account id if no
        // account exists yet.
        std::lock_guard lock(account_mutex_);
        if (account_) account_id = account_->account_id;
    }
    records::AssetBalance b{.asset = u.asset,
                            .total = u.total,
                            .available = u.available,
                            .locked = u.locked,
                            .borrowed = u.borrowed,
                            .interest = u.interest,
                            .timestamp = u.timestamp,
                            .provider = u.provider,
                            .account_id = account_id};
    {
        // Released before the account is locked below, since holding it there would reverse the
        // lock order.
        std::lock_guard lock(balances_mutex_);
        balances_[b.asset] = b;
    }
    {
        std::lock_guard lock(account_mutex_);
        if (account_) {
            std::lock_guard balances_lock(balances_mutex_);
            // Rebuilds the full list, so "account_update" already contains the new balance when
            // "balance_update" follows it.
            account_->balances = balances_locked();
            emit_account_update(*account_);
        }
    }
    std::lock_guard slot_lock(slot_->mutex);
    if (!slot_->handle) {
        base::log::out("❌ No app handle available for emitting balance_update event");
        return;
    }
    emit_locked(*slot_, "balance_update", records::json::write_json(b));
}

void AccountStore::emit_account_update(const records::AccountInfo& account) {
    // Callers must not hold the slot mutex, as it is locked here.
    std::lock_guard slot_lock(slot_->mutex);
    if (!slot_->handle) return;
    emit_locked(*slot_, "account_update", records::json::write_json(account));
}

void AccountStore::clear_balances() {
    {
        // Both locks are held together so that no update can copy old balances into the account
        // between the two clears.
        std::lock_guard lock(account_mutex_);
        std::lock_guard balances_lock(balances_mutex_);
        balances_.clear();
        account_.reset();
    }
    std::lock_guard slot_lock(slot_->mutex);
    // emit_locked checks the handle itself, so no test is needed here. The payload is the JSON
    // literal null.
    emit_locked(*slot_, "balances_cleared", "null");
}

}  // namespace zz::trademanager

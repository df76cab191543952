/*
 * Keeps one account record and a map of asset balances under separate mutexes, and announces
 * changes through the shared application slot. The record also carries a copy of the balances,
 * which is why the margin and balance updates take both locks.
 */
#pragma once
// The live account of one connection: asset balances and the account record.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/trademanager/live/common.hpp"
#include "records/order_records.hpp"

namespace zz::trademanager {

class AccountStore {
public:
    explicit AccountStore(SharedAppSlot slot) : slot_(std::move(slot)) {}

    std::optional<records::AccountInfo> get_account() const;
    std::optional<records::AssetBalance> get_balance(const std::string& asset) const;
    std::vector<records::AssetBalance> get_balances() const;
    double get_equity() const;
    void update_account_auth_metadata(const std::string& account_id, const std::string& account_name,
                                      const std::string& account_type, const std::string& currency,
                                      const std::string& server, std::uint32_t leverage,
                                      const std::string& provider_id);
    void update_account_margins(const records::AccountMarginUpdate& update);
    void update_balances(const records::BalanceUpdate& update);
    void emit_account_update(const records::AccountInfo& account);
    void clear_balances();

private:
    // The caller must hold balances_mutex_; locking it here again would deadlock.
    std::vector<records::AssetBalance> balances_locked() const;

    SharedAppSlot slot_;
    // Where both are needed, lock this before balances_mutex_, and slot_->mutex last.
    mutable std::mutex account_mutex_;
    // Empty until the first authentication metadata arrives, and again after clear_balances.
    std::optional<records::AccountInfo> account_;
    mutable std::mutex balances_mutex_;
    std::map<std::string, records::AssetBalance> balances_;
};

}  // namespace zz::trademanager

#pragma once
// The margin map kept beside the account: text key to one margin record.
// No feed writes it yet; the strategy queries read it.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "account/trademanager/live/common.hpp"

namespace zz::trademanager {

struct MarginRecord {
    std::string symbol;
    std::string provider;
    double values[9] = {};  // values[1] is the margin held
};

class MarginMap {
public:
    explicit MarginMap(SharedAppSlot slot) : slot_(std::move(slot)) {}
    std::vector<MarginRecord> get_margins() const {
        std::lock_guard lock(mutex_);
        std::vector<MarginRecord> out;
        for (const auto& [_, m] : map_) out.push_back(m);
        return out;
    }

private:
    SharedAppSlot slot_;
    mutable std::mutex mutex_;
    std::map<std::string, MarginRecord> map_;
};

}  // namespace zz::trademanager

#pragma once
// Candles of a symbol and timeframe folded from its one-minute history, kept
// between updates so that a new or changed last minute touches one candle.
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/candle.hpp"

namespace zz::engine {

class AggregatedCandleCache {
public:
    // The timeframe's candles for these one-minute candles (oldest first). A
    // one-minute or unknown timeframe is the minutes themselves and keeps no
    // entry. While the history keeps its first minute and grows by at most
    // one, only the last bucket is folded again, from all its minutes (so its
    // volume is their sum); otherwise everything is folded again.
    std::vector<records::Candle> update(std::string_view symbol, std::string_view timeframe,
                                        std::span<const records::Candle> m1);
    bool contains(std::string_view symbol, std::string_view timeframe) const;
    void clear();

private:
    struct Entry {
        std::vector<records::Candle> candles;
        std::uint64_t count = 0;  // one-minute candles they were built from
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> map_;
};

}  // namespace zz::engine

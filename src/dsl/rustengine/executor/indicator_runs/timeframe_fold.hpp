#pragma once
// The candles of a longer timeframe, folded from a strategy's own bars as they
// arrive tick by tick: what a strategy reads of another timeframe is built
// from nothing but the bars it has been given, so a back-test never sees a
// candle before its time.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "dsl/rustengine/executor/engine/candles.hpp"

namespace zz::executor {

class TimeframeFold {
public:
    explicit TimeframeFold(std::uint32_t minutes, std::size_t keep = kKeep) : minutes_(minutes), keep_(keep) {}

    // The bars as handed to a call, oldest first: the window may repeat bars
    // already folded (those before the last one folded are skipped) and its
    // last bar may be the last one again, grown. A window that ends before
    // the last bar folded is a new history: the fold starts over.
    void add(std::span<const Candle> bars);

    // The folded candles, oldest first, the newest still forming. A first
    // bucket the bars began inside is left out: it lacks its start.
    std::span<const Candle> candles() const;

    std::uint32_t minutes() const { return minutes_; }

    static constexpr std::size_t kKeep = 5000;

private:
    void step(const Candle& bar);

    std::uint32_t minutes_;
    std::size_t keep_;
    std::vector<Candle> out_;
    // The newest bucket without its newest bar, which may still change.
    std::optional<Candle> part_;
    Candle last_bar_{};
    std::int64_t last_time_ = std::numeric_limits<std::int64_t>::min();
    bool first_partial_ = false;
};

// Whether a strategy on bars of `base` minutes can read candles of `target`
// minutes: the same timeframe, or a longer one each of whose candles is made
// of whole base bars.
bool timeframe_folds_from(std::uint32_t base, std::uint32_t target);

}  // namespace zz::executor

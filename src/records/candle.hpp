#pragma once
#include <boost/describe.hpp>
#include <cstdint>

namespace zz::records {

// One bar of a chart series: time in milliseconds since the epoch, then the
// prices and volume. Forty-eight bytes in the binary encoding.
struct Candle {
    std::int64_t time = 0;
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    double volume = 0;
    bool operator==(const Candle&) const = default;
};
BOOST_DESCRIBE_STRUCT(Candle, (), (time, open, high, low, close, volume))

}  // namespace zz::records

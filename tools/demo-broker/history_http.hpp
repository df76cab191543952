#pragma once
// The candle history over HTTP, in the two forms the chart loader reads:
//   GET /klines?symbol=S&interval=I&startTime=A&endTime=B&limit=N
//     a JSON array of kline rows [open time, "open", "high", "low", "close",
//     "volume", close time, "quote volume", trades, "taker base", "taker quote", "0"];
//   GET /api/v1/klines/S?startTime=A&endTime=B&limit=N[&interval=I]
//     48-byte little-endian records (time ms as int64, then open, high, low,
//     close, volume as doubles); one-minute bars unless an interval is named.
// Bars whose bucket starts in [A, B] (ms), oldest first, N at most (1000 when
// not given, 5000 at most); an unknown symbol has no bars.
#include <cstddef>
#include <string>
#include <string_view>

#include "history.hpp"

namespace zz::demobroker {

struct HttpAnswer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

HttpAnswer answer_history_request(const CandleHistory& history, std::string_view target);

// Writes `v` with `digits` decimals (0 to 10) at `out`, as printf's "%.*f"
// does, and answers the end; kFixedMax bytes at most.
inline constexpr std::size_t kFixedMax = 352;
char* write_fixed(char* out, double v, int digits);

}  // namespace zz::demobroker

#include "dsl/rustengine/executor/indicators/timeframe.hpp"

#include <string>

namespace zz::indicators {

std::pair<bool, std::uint32_t> timeframe_to_minutes(std::string_view timeframe) {
    std::string t(timeframe);
    for (char& ch : t) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    struct Entry {
        const char* text;
        std::uint32_t minutes;
    };
    static constexpr Entry kTable[] = {
        {"M1", 1},      {"1M", 1},      {"1MIN", 1},    {"M5", 5},     {"5M", 5},
        {"5MIN", 5},    {"M15", 15},    {"15M", 15},    {"15MIN", 15}, {"M30", 30},
        {"30M", 30},    {"30MIN", 30},  {"H1", 60},     {"1H", 60},    {"60M", 60},
        {"H4", 240},    {"4H", 240},    {"240M", 240},  {"D", 1440},   {"D1", 1440},
        {"1D", 1440},   {"DAY", 1440},  {"W1", 10080},  {"1W", 10080}, {"WEEK", 10080}};
    for (const auto& e : kTable) {
        if (t == e.text) return {true, e.minutes};
    }
    return {false, 0};
}

}  // namespace zz::indicators

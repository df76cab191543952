#pragma once
#include <cstdint>

namespace zz::records {

// Venue times arrive in seconds, milliseconds, microseconds or nanoseconds
// since the epoch; the digit count tells them apart. Scales to milliseconds:
// 10 digits (seconds) x1000, 11 x100, 12 x10, 13 unchanged, 14 /10, ...,
// 19 (nanoseconds) /10^6, 20 /10^7. 0 and values of 9 digits or fewer are
// returned unchanged (too short to be a time; the caller's window check
// rejects them).
constexpr std::uint64_t timestamp_to_ms(std::uint64_t value) {
    int digits = 0;
    for (std::uint64_t v = value; v != 0; v /= 10) ++digits;
    if (digits <= 9 || digits == 13) return value;
    std::uint64_t scale = 1;
    if (digits < 13) {
        for (int i = digits; i < 13; ++i) scale *= 10;
        return value * scale;
    }
    for (int i = 13; i < digits; ++i) scale *= 10;
    return value / scale;
}

}  // namespace zz::records

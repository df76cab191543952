#pragma once
// One open position as the trade manager keeps it, and its compact binary
// record in the `positions_binary_batch` payload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/order_records.hpp"

namespace zz::protocol {

struct PositionRecord {
    std::string position_id;
    std::string symbol;
    std::uint8_t side = 0;  // 0 long, 1 short
    double volume = 0;
    double entry_price = 0;
    std::uint64_t opened_at = 0;  // ms since the epoch
    std::string provider;
    double unrealized_pnl = 0;
    double current_price = 0;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    double margin = 0;
    double swap = 0;
    double commission = 0;
    std::optional<std::string> comment;
    bool operator==(const PositionRecord&) const = default;
};

inline constexpr std::uint8_t kPositionRecordType = 2;

// The position store's record. The link carries no realized P&L: it stays 0.
records::OpenPosition to_open_position(const PositionRecord& position);
std::vector<records::OpenPosition> to_open_positions(std::vector<PositionRecord> positions);

// The longest prefix of `text` of at most `max` bytes that does not split a
// UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

// Record type 2: fixed fields little-endian, texts behind a one-byte length
// (cut to 255 bytes at a character boundary), absent levels written as 0.
std::vector<std::uint8_t> encode_position_record(const PositionRecord& position);

}  // namespace zz::protocol

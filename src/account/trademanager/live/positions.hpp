#pragma once
// The open positions of one connection. Each change set leaves as one
// "positions_binary_batch": type-3 records (gone), type-2 (new), type-1
// (moved, named by the DJB2 hash of the id). Batches of moves alone go out at
// most every 100 ms; the latest values of a held-back burst are sent once the
// window has passed.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "account/trademanager/live/common.hpp"
#include "records/order_records.hpp"

namespace zz::trademanager {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t djb2_hash(std::string_view text);
// One type-2 record.
void encode_position_record(Bytes& out, const records::OpenPosition& p);
// One type-1 record.
void encode_position_change(Bytes& out, const records::OpenPosition& p);
// One type-3 record.
void encode_position_removal(Bytes& out, std::string_view position_id);
// The event payload: a JSON array of the bytes.
std::string bytes_json(const Bytes& bytes);

class PositionStore : public std::enable_shared_from_this<PositionStore> {
public:
    static std::shared_ptr<PositionStore> create(SharedAppSlot slot, StoreTiming timing = {});

    std::optional<records::OpenPosition> get_position(const std::string& position_id) const;
    std::vector<records::OpenPosition> get_positions() const;
    // `name_missing`: the list follows a reconnect, so the positions it no
    // longer holds closed unseen and are named in "positions_vanished".
    void replace_positions(std::vector<records::OpenPosition> positions, bool name_missing = false);
    void apply_position_updates(std::vector<records::OpenPosition> positions);
    void update_position(const records::PositionMarkUpdate& update);
    void emit_positions_binary_batch(std::vector<records::OpenPosition> updates,
                                     std::vector<std::string> removed_ids);
    void clear_positions();
    // Every open position as a whole record, for a page that has none of them.
    void send_all();

private:
    PositionStore(SharedAppSlot slot, StoreTiming timing);
    void flush_held();
    void schedule_flush_locked(std::int64_t now);
    // Whether `now` is inside the window after the last batch sent.
    bool within_window_locked(std::int64_t now) const;

    SharedAppSlot slot_;
    StoreTiming timing_;
    mutable std::mutex positions_mutex_;
    std::unordered_map<std::string, records::OpenPosition> positions_;
    std::mutex closed_mutex_;
    std::unordered_map<std::string, std::int64_t> recently_closed_;
    std::mutex emit_mutex_;  // guards last_emit_ms_, held_ and flush_pending_
    std::optional<std::int64_t> last_emit_ms_;  // none yet: the first change goes at once
    std::unordered_set<std::string> held_;  // changed ids not yet sent
    bool flush_pending_ = false;
};

}  // namespace zz::trademanager

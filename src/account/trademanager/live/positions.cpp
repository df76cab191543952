/*
 * Keeps the open positions by id and sends changes as binary records, written out as a JSON array
 * of byte values. Lists and single updates end in emit_positions_binary_batch: openings and
 * closings go out at once, while batches of mere changes within kWindowMs of the last emission are
 * held and sent by a timer through flush_held. held_ stores only ids, so a flush sends the newest
 * values. Locks nest in the order positions, closed, emit, slot.
 */
#include "account/trademanager/live/positions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "records/json/json.hpp"

namespace zz::trademanager {
namespace {

constexpr std::int64_t kWindowMs = 100;
// A volume whose magnitude is below this counts as closed.
constexpr double kZeroVolume = 2.220446049250313e-16;

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes the bit pattern of the double, so the value survives exactly.
void put_f64(Bytes& out, double v) { put_u64(out, std::bit_cast<std::uint64_t>(v)); }
void put_text(Bytes& out, std::string_view s) {
    // The length prefix is a single byte, so longer text is cut to its first 255 bytes.
    std::size_t n = std::min<std::size_t>(s.size(), 255);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

std::uint32_t djb2_hash(std::string_view text) {
    std::uint32_t h = 5381;
    // Overflow wraps modulo 2^32. The unsigned char keeps bytes above 127 from being added as
    // negative numbers. "a" gives 5381 * 33 + 97 = 177670.
    for (unsigned char c : text) h = h * 33 + c;
    return h;
}

// The leading byte tells the record kinds apart: 1 change, 2 full record, 3 removal. The fields
// carry no names, so their order and width are the format, and a reader must follow any change
// made here.
void encode_position_record(Bytes& out, const records::OpenPosition& p) {
    put_u8(out, 2);
    put_text(out, p.position_id);
    put_text(out, p.symbol);
    put_u8(out, p.side);
    put_f64(out, p.volume);
    put_f64(out, p.entry_price);
    put_u64(out, p.opened_at);
    put_text(out, p.provider);
    put_f64(out, p.unrealized_pnl);
    put_f64(out, p.current_price);
    // A missing stop loss is written as 0.0 and looks the same as a stored zero; take profit below
    // works alike.
    put_f64(out, p.stop_loss.value_or(0.0));
    put_f64(out, p.take_profit.value_or(0.0));
    put_f64(out, p.margin);
    put_f64(out, p.swap);
    put_f64(out, p.commission);
    put_text(out, p.comment.value_or(std::string()));
}

void encode_position_change(Bytes& out, const records::OpenPosition& p) {
    put_u8(out, 1);
    // Names the position by a fixed four-byte hash instead of its id, which gives the record a
    // constant size of 61 bytes.
    put_u32(out, djb2_hash(p.position_id));
    put_f64(out, p.current_price);
    put_f64(out, p.unrealized_pnl);
    put_u64(out, p.opened_at);
    put_f64(out, p.stop_loss.value_or(0.0));
    put_f64(out, p.take_profit.value_or(0.0));
    put_f64(out, p.margin);
    put_f64(out, p.volume);
}

void encode_position_removal(Bytes& out, std::string_view position_id) {
    put_u8(out, 3);
    put_text(out, position_id);
}

std::string bytes_json(const Bytes& bytes) {
    std::string out;
    // A byte takes at most three digits and a comma, plus the two brackets.
    out.reserve(bytes.size() * 4 + 2);
    out += '[';
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        unsigned v = bytes[i];
        int n = 0;
        // Leading digits are written only when needed: 7 gives "7", 42 gives "42" and 205 gives
        // "205", where the middle digit is 205 / 10 % 10 = 0.
        if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
        buf[n++] = static_cast<char>('0' + v % 10);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += ']';
    return out;
}

std::shared_ptr<PositionStore> PositionStore::create(SharedAppSlot slot, StoreTiming timing) {
    // Shared ownership is required, because the flush timer gets its pointer from weak_from_this.
    return std::shared_ptr<PositionStore>(new PositionStore(std::move(slot), std::move(timing)));
}

PositionStore::PositionStore(SharedAppSlot slot, StoreTiming timing)
    : slot_(std::move(slot)), timing_(std::move(timing)) {
    // Fills in whichever of the clock and scheduler was left empty, so later code can call both
    // unchecked.
    if (!timing_.now) timing_.now = wall_clock_ms;
    if (!timing_.schedule) timing_.schedule = runtime_scheduler();
}

std::optional<records::OpenPosition> PositionStore::get_position(const std::string& id) const {
    std::lock_guard lock(positions_mutex_);
    auto it = positions_.find(id);
    if (it == positions_.end()) return std::nullopt;
    return it->second;
}

std::vector<records::OpenPosition> PositionStore::get_positions() const {
    std::lock_guard lock(positions_mutex_);
    std::vector<records::OpenPosition> out;
    out.reserve(positions_.size());
    for (const auto& [_, p] : positions_) out.push_back(p);
    return out;
}

void PositionStore::replace_positions(std::vector<records::OpenPosition> positions, bool name_missing) {
    std::vector<std::string> removed;
    std::vector<records::OpenPosition> vanished;
    {
        std::lock_guard lock(positions_mutex_);
        std::unordered_set<std::string> ids;
        for (const auto& p : positions) ids.insert(p.position_id);
        for (const auto& [id, p] : positions_)
            if (!ids.contains(id)) {
                // Collected here and erased by the batch, which needs positions_mutex_ itself and
                // so runs after this block.
                removed.push_back(id);
                // Copied before the batch erases the position, so that "positions_vanished" can
                // still describe it.
                if (name_missing) vanished.push_back(p);
            }
    }
    emit_positions_binary_batch(std::move(positions), std::move(removed));
    if (vanished.empty()) return;
    std::lock_guard slot_lock(slot_->mutex);
    if (slot_->handle) emit_locked(*slot_, "positions_vanished", records::json::write_json(vanished));
}

void PositionStore::apply_position_updates(std::vector<records::OpenPosition> positions) {
    if (positions.empty()) return;
    emit_positions_binary_batch(std::move(positions), {});
}

void PositionStore::update_position(const records::PositionMarkUpdate& u) {
    records::OpenPosition copy;
    {
        std::lock_guard lock(positions_mutex_);
        auto it = positions_.find(u.position_id);
        // A mark for an unknown position is dropped, since it can't supply the symbol, side or
        // entry price.
        if (it == positions_.end()) return;
        auto& p = it->second;
        p.current_price = u.current_price;
        p.unrealized_pnl = u.unrealized_pnl;
        p.realized_pnl = u.realized_pnl;
        p.margin = u.margin;
        p.swap = u.swap;
        p.opened_at = u.opened_at;
        copy = p;
    }
    emit_positions_binary_batch({std::move(copy)}, {});
}

void PositionStore::emit_positions_binary_batch(std::vector<records::OpenPosition> updates,
                                                std::vector<std::string> removed_ids) {
    if (updates.empty() && removed_ids.empty()) return;
    std::lock_guard positions_lock(positions_mutex_);
    std::vector<std::string> gone = removed_ids;
    std::vector<records::OpenPosition> added;
    std::vector<records::OpenPosition> changed;
    const std::int64_t now = timing_.now();
    std::lock_guard closed_lock(closed_mutex_);
    // A block lasts until kBlockMs have passed: closed at 1000, the id is accepted again at 6000.
    std::erase_if(recently_closed_, [&](const auto& e) { return now - e.second >= kBlockMs; });
    for (const auto& id : removed_ids) {
        positions_.erase(id);
        recently_closed_[id] = now;
    }
    for (auto& p : updates) {
        // Also covers ids closed earlier in this same batch, by the loop above or by a zero volume
        // below.
        if (recently_closed_.contains(p.position_id)) continue;
        if (auto meta = get_symbol_metadata(p.symbol)) {
            p.entry_price = round_to_digits(p.entry_price, meta->digits);
            p.current_price = round_to_digits(p.current_price, meta->digits);
            round_opt(p.stop_loss, meta->digits);
            round_opt(p.take_profit, meta->digits);
        }
        // A zero volume is a closing: the position leaves the store and goes out as a removal.
        if (std::fabs(p.volume) < kZeroVolume) {
            positions_.erase(p.position_id);
            gone.push_back(p.position_id);
            recently_closed_[p.position_id] = now;
            continue;
        }
        // The map gets its own copy before p is moved into a list. New ids need a full record; for
        // known ones the short change record is enough.
        bool inserted = positions_.insert_or_assign(p.position_id, p).second;
        (inserted ? added : changed).push_back(std::move(p));
    }
    const std::int64_t now2 = timing_.now();
    std::lock_guard emit_lock(emit_mutex_);
    // Only a batch made up of changes may wait. One removal or addition sends the whole batch at
    // once, changes included.
    if (gone.empty() && added.empty() && within_window_locked(now2)) {
        // Held back: the store has the values; they go out when the window ends.
        for (const auto& p : changed) held_.insert(p.position_id);
        schedule_flush_locked(now2);
        return;
    }
    std::lock_guard slot_lock(slot_->mutex);
    if (!slot_->handle) return;
    Bytes payload;
    // 61 is the exact size of a change record: 1 tag byte, 4 hash bytes and 7 fields of 8 bytes.
    // The other two are estimates.
    payload.reserve(gone.size() * 16 + added.size() * 128 + changed.size() * 61);
    for (const auto& id : gone) encode_position_removal(payload, id);
    for (const auto& p : added) encode_position_record(payload, p);
    for (const auto& p : changed) encode_position_change(payload, p);
    // What this batch sends is no longer held.
    if (!held_.empty()) {
        // Other held ids stay and wait for their timer; without this step the flush would send
        // these positions a second time.
        for (const auto& p : changed) held_.erase(p.position_id);
        for (const auto& p : added) held_.erase(p.position_id);
        for (const auto& id : gone) held_.erase(id);
    }
    // Can be empty when all updates were for blocked ids.
    if (!payload.empty()) emit_locked(*slot_, "positions_binary_batch", bytes_json(payload));
    last_emit_ms_ = now2;
}

// Sends a full record for each stored position, whatever the window says, and starts a new window.
// With no positions or no handle nothing is sent.
void PositionStore::send_all() {
    std::lock_guard positions_lock(positions_mutex_);
    if (positions_.empty()) return;
    std::lock_guard emit_lock(emit_mutex_);
    std::lock_guard slot_lock(slot_->mutex);
    if (!slot_->handle) return;
    Bytes payload;
    payload.reserve(positions_.size() * 128);
    for (const auto& [id, p] : positions_) encode_position_record(payload, p);
    // The records carry the held changes too.
    held_.clear();
    emit_locked(*slot_, "positions_binary_batch", bytes_json(payload));
    last_emit_ms_ = timing_.now();
}

bool PositionStore::within_window_locked(std::int64_t now) const {
    // Before the first emission there is no window, so the first change goes out at once. The
    // bound is inclusive: after an emission at 1000, a change at 1100 is still held.
    return last_emit_ms_ && now - *last_emit_ms_ <= kWindowMs;
}

void PositionStore::schedule_flush_locked(std::int64_t now) {
    // One timer serves all held ids; a second isn't started while one is pending. The caller must
    // hold emit_mutex_.
    if (flush_pending_ || held_.empty()) return;
    flush_pending_ = true;
    // Aims one millisecond past the window: last emission 1000, now 1040, delay 1000 + 100 + 1 -
    // 1040 = 61, so it fires at 1101. The minimum of 1 keeps the delay positive.
    auto delay = std::chrono::milliseconds(std::max<std::int64_t>(1, last_emit_ms_.value_or(now) + kWindowMs + 1 - now));
    // A weak pointer lets the store be destroyed while a timer is waiting; the callback then does
    // nothing.
    std::weak_ptr<PositionStore> weak = weak_from_this();
    timing_.schedule(delay, [weak] {
        if (auto self = weak.lock()) self->flush_held();
    });
}

void PositionStore::flush_held() {
    std::lock_guard positions_lock(positions_mutex_);
    std::lock_guard emit_lock(emit_mutex_);
    // Reset first, or the rescheduling below would return without starting a timer.
    flush_pending_ = false;
    if (held_.empty()) return;
    const std::int64_t now = timing_.now();
    // Another batch may have gone out since the timer was set, which moves the window; the held
    // ids then wait for its end.
    if (within_window_locked(now)) {
        schedule_flush_locked(now);
        return;
    }
    std::lock_guard slot_lock(slot_->mutex);
    if (!slot_->handle) return;  // kept until a handle exists and another change comes
    Bytes payload;
    for (const auto& id : held_) {
        auto it = positions_.find(id);
        // Reads the current values, so several held changes to one position become one record. Ids
        // no longer stored are skipped.
        if (it != positions_.end()) encode_position_change(payload, it->second);
    }
    held_.clear();
    if (!payload.empty()) emit_locked(*slot_, "positions_binary_batch", bytes_json(payload));
    last_emit_ms_ = now;
}

void PositionStore::clear_positions() {
    {
        // The locks here are taken one after another, not nested.
        std::lock_guard lock(positions_mutex_);
        positions_.clear();
    }
    {
        std::lock_guard emit_lock(emit_mutex_);
        // Without held ids a timer that is still pending finds nothing to send and just returns.
        held_.clear();
    }
    std::lock_guard slot_lock(slot_->mutex);
    emit_locked(*slot_, "positions_cleared", "null");
}

}  // namespace zz::trademanager

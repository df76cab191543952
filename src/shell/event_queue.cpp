#include "shell/event_queue.hpp"

#include <array>
#include <charconv>
#include <vector>

namespace zz::shell {
namespace {

// Readings where only the newest matters, whatever came between.
bool newest_only(std::string_view name) { return name == "market_time_update" || name == "ping_update"; }

// Events that a newer quote batch may pass on its way to fold into the one
// waiting before them: the page reads no price from them, and what it draws
// of them (logs, indicator and strategy values by candle) does not depend on
// the quotes it has. A newer batch does not pass anything else (a command's
// answer, an order, positions, candles), so what the page reads with the
// prices stays in the order the back end sent it. For the same reason these
// readings may go to the page ahead of a quote batch that waits for its time.
bool quotes_pass(std::string_view name) {
    return newest_only(name) || name == "strategy-log" || name == "indicator-log" || name == "strategy_update" ||
           name == "indicator-batch";
}

// The quote batch's records: a type byte, then for a quote (16) the symbol's
// key, bid, ask and time; for a position's profit (32) its key, profit and
// percent; for the account (48) balance, equity, free and used margin.
std::size_t record_size(unsigned char type) {
    switch (type) {
        case 16: return 29;
        case 32: return 21;
        case 48: return 33;
        default: return 0;
    }
}

std::string write_byte_array(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 4 + 2);
    out += '[';
    std::array<char, 4> digits{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<unsigned char>(bytes[i]));
        out.append(digits.data(), end);
    }
    out += ']';
    return out;
}

// The records' start offsets; nothing when the bytes are not whole records.
std::optional<std::vector<std::size_t>> record_starts(std::string_view bytes) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = record_size(static_cast<unsigned char>(bytes[at]));
        if (n == 0 || at + n > bytes.size()) return std::nullopt;
        starts.push_back(at);
        at += n;
    }
    return starts;
}

// What a record is the newest value of: its type and, but for the account,
// the key after the type byte.
std::uint64_t record_identity(std::string_view bytes, std::size_t at) {
    const auto type = static_cast<unsigned char>(bytes[at]);
    std::uint64_t key = 0;
    if (type != 48)
        for (int i = 0; i < 4; ++i) key |= std::uint64_t{static_cast<unsigned char>(bytes[at + 1 + i])} << (8 * i);
    return (std::uint64_t{type} << 32) | key;
}

}  // namespace

std::optional<std::string> read_byte_array(std::string_view text) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
    std::string out;
    out.reserve(text.size() / 3);
    const char* p = text.data() + 1;
    const char* end = text.data() + text.size() - 1;
    if (p == end) return out;
    for (;;) {
        unsigned value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || value > 255) return std::nullopt;
        out.push_back(static_cast<char>(value));
        p = next;
        if (p == end) return out;
        if (*p != ',') return std::nullopt;
        ++p;
    }
}

void EventQueue::fold(Item& into, std::string_view records) {
    for (std::size_t at = 0; at < records.size();) {
        const std::size_t n = record_size(static_cast<unsigned char>(records[at]));
        const auto id = record_identity(records, at);
        if (auto it = into.where.find(id); it != into.where.end()) {
            into.records.replace(it->second, n, records, at, n);
        } else {
            into.where.emplace(id, into.records.size());
            into.records.append(records, at, n);
        }
        at += n;
    }
}

bool EventQueue::decode(Item& item) {
    if (!item.quotes) return false;
    if (item.decoded) return true;
    auto records = read_byte_array(item.payload);
    if (!records || !record_starts(*records)) {
        item.quotes = false;
        return false;
    }
    fold(item, *records);
    item.decoded = true;
    item.payload = std::string();
    return true;
}

void EventQueue::push(std::string name, std::string payload) {
    if (newest_only(name)) {
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].name == name) {
                drop_at(i);
                break;
            }
    } else if (name == kQuoteBatchEvent) {
        auto waiting = items_.rbegin();
        while (waiting != items_.rend() && !waiting->quotes && !waiting->action && quotes_pass(waiting->name)) ++waiting;
        if (waiting != items_.rend() && waiting->quotes) {
            auto& tail = *waiting;
            bytes_ -= tail.size();
            const bool folded = [&] {
                if (!decode(tail)) return false;
                auto records = read_byte_array(payload);
                if (!records || !record_starts(*records)) return false;
                fold(tail, *records);
                return true;
            }();
            bytes_ += tail.size();
            if (folded) return;
        }
        bytes_ += payload.size();
        items_.push_back({std::move(name), std::move(payload), true, {}, false, {}, {}});
        return;
    }
    bytes_ += payload.size();
    items_.push_back({std::move(name), std::move(payload), false, {}, false, {}, {}});
}

void EventQueue::push_action(std::function<void()> action) { items_.push_back({{}, {}, false, std::move(action), false, {}, {}}); }

// Takes out item `index`; two quote batches it stood between become one.
void EventQueue::drop_at(std::size_t index) {
    bytes_ -= items_[index].size();
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    if (index == 0 || index >= items_.size()) return;
    auto& before = items_[index - 1];
    auto& after = items_[index];
    if (!before.quotes || !after.quotes) return;
    bytes_ -= before.size() + after.size();
    const bool both = decode(before) && decode(after);
    if (both) fold(before, after.records);
    bytes_ += before.size();
    if (both) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    else bytes_ += after.size();
}

QueuedEvent EventQueue::handed_over(Item&& item) {
    if (item.decoded) return QueuedEvent{std::move(item.name), write_byte_array(item.records), {}};
    return QueuedEvent{std::move(item.name), std::move(item.payload), std::move(item.action)};
}

std::optional<QueuedEvent> EventQueue::pop() {
    if (items_.empty()) return std::nullopt;
    Item front = std::move(items_.front());
    items_.pop_front();
    bytes_ -= front.size();
    return handed_over(std::move(front));
}

bool EventQueue::only_readings_behind() const {
    if (items_.empty() || !items_.front().quotes) return false;
    for (std::size_t i = 1; i < items_.size(); ++i)
        if (items_[i].quotes || items_[i].action || !quotes_pass(items_[i].name)) return false;
    return true;
}

// A newer quote batch behind the readings would have folded into the front
// one, so the event taken is a reading and what closes up behind it is too.
std::optional<QueuedEvent> EventQueue::pop_behind() {
    if (items_.size() < 2) return std::nullopt;
    Item next = std::move(items_[1]);
    items_.erase(items_.begin() + 1);
    bytes_ -= next.size();
    return handed_over(std::move(next));
}

}  // namespace zz::shell

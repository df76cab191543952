#pragma once
// The events waiting for the page, read without a display. The back end can
// produce events much faster than a busy page reads them (a quote batch every
// 16 ms over thousands of symbols); what waits here while the page is behind
// is folded so the wait costs memory by what the screen can still show, not by
// how long the page was busy:
// - a quote batch folds into the one waiting before it, each record the
//   newest of its symbol, position or account, when nothing but readings the
//   page draws without prices (logs, indicator and strategy values, the
//   clock) came between;
// - a newer clock or ping reading replaces the older one still waiting.
// Every other event is kept, in its order, and so are the actions queued
// between them (a command's answer, which must not overtake the events the
// back end sent before it).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zz::shell {

struct QueuedEvent {
    std::string name;
    std::string payload;           // JSON text
    std::function<void()> action;  // set for an action, which has no name
};

class EventQueue {
public:
    void push(std::string name, std::string payload);
    void push_action(std::function<void()> action);
    std::optional<QueuedEvent> pop();

    bool empty() const { return items_.empty(); }
    bool next_is_action() const { return !items_.empty() && items_.front().action != nullptr; }
    bool next_is_quotes() const { return !items_.empty() && items_.front().quotes; }
    // Whether all that waits behind the quote batch at the front is
    // readings it may let go first (see quotes_pass in the source): events
    // the page reads no price from, so they need not wait for the prices.
    bool only_readings_behind() const;
    // The event behind the front one, taken out.
    std::optional<QueuedEvent> pop_behind();
    // About how long the text of event `at` (0: the next) is (a quote
    // batch's bytes are written as up to four characters each).
    std::size_t text_size(std::size_t at) const {
        if (at >= items_.size()) return 0;
        return items_[at].decoded ? items_[at].records.size() * 4 + 2 : items_[at].payload.size();
    }
    std::size_t events() const { return items_.size(); }
    // The bytes held (a quote batch's records as bytes, other events' texts).
    std::size_t bytes() const { return bytes_; }

private:
    // A quote batch waits as its text until a newer one comes behind it;
    // then it is read into its records, and the newer one folds into it by
    // its own size: a record of a symbol, position or account it holds takes
    // the newer values in its place, the others are added in order. A page
    // that keeps up gets each batch's text as it came.
    struct Item {
        std::string name;
        std::string payload;  // the event's text; empty once a quote batch is read
        bool quotes = false;
        std::function<void()> action;
        bool decoded = false;  // a quote batch held as its records
        std::string records;
        std::unordered_map<std::uint64_t, std::size_t> where;  // a record's identity -> its offset
        std::size_t size() const { return decoded ? records.size() : payload.size(); }
    };
    static void fold(Item& into, std::string_view records);
    // Reads a quote batch into its records; one that is not whole records
    // becomes an ordinary event, kept as it came.
    static bool decode(Item& item);
    // The event an item taken out of the queue hands over.
    static QueuedEvent handed_over(Item&& item);
    void drop_at(std::size_t index);
    std::deque<Item> items_;
    std::size_t bytes_ = 0;
};

inline constexpr std::string_view kQuoteBatchEvent = "market_data_binary_batch";

// A batch's text, "[16,3,...]", as its bytes; nothing unless every element
// is a byte.
std::optional<std::string> read_byte_array(std::string_view text);

}  // namespace zz::shell

#pragma once
// The back end's events on their way into the page. Events are posted from
// any thread and sent from the main thread, a few at a time: the next goes
// when the page has run one of those before it, so a page that reads slower
// than the back end writes holds the rest here, folded (see EventQueue),
// instead of in the web view's own queues where nothing could fold them.
// Quote batches go at most one a frame: the call that hands one to the page
// is answered after the page's next animation frame, and the next batch
// waits for that answer, folding whatever comes meanwhile. Nor do they go
// faster than the page is set to take prices in (`Limits::quotes_every`,
// by default a frame's time, so every batch the market makes): a batch
// with nothing but readings behind it (logs, indicator and strategy values,
// the clock: see EventQueue) waits out the time since the last one, folding
// the newer ones, and the readings go ahead of it; any other event behind it
// takes it along at once, so nothing else waits on prices.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/event_queue.hpp"
#include "shell/page_bridge.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace zz::shell {

class PageChannel : public std::enable_shared_from_this<PageChannel> {
public:
    struct Limits {
        std::size_t calls = 16;           // calls the page has not run yet
        std::size_t bytes = 4u << 20;     // and their texts' bytes
        std::size_t piece_bytes = kEventPieceBytes;
        // The page takes prices in at the same pace (the bridge tells it:
        // quotesEveryMs); a slower one holds batches for longer, folded.
        std::chrono::milliseconds quotes_every{16};
        // A refused call is said in the log only if the page is still there
        // this long after: a page whose process has just ended refuses the
        // calls in flight before the view says it has gone.
        std::chrono::milliseconds refusal_grace{1000};
        // The clock the pace is kept by (tests give one of their own).
        std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
    };
    struct Figures {
        std::size_t queued_events = 0;
        std::size_t queued_bytes = 0;
        std::size_t in_flight_calls = 0;
        std::size_t in_flight_bytes = 0;
        std::uint64_t sent_calls = 0;
        std::uint64_t sent_events = 0;    // handed to the page whole
        std::uint64_t refusals_weighed = 0;  // refused calls past their grace
    };

    static std::shared_ptr<PageChannel> create(Limits limits);
    static std::shared_ptr<PageChannel> create() { return create(Limits{}); }

    // Main thread. Events wait until the view is set and its page is ready.
    void set_view(WebKitWebView* view);
    void page_ready();
    void page_reset();

    // Any thread.
    void post(std::string name, std::string payload);
    // Runs `action` on the main thread once every event posted before it
    // has been handed to the page (at once while the page is not ready, as
    // events then wait for it and answers do not).
    void post_action(std::function<void()> action);
    Figures figures() const;

private:
    explicit PageChannel(Limits limits) : limits_(limits) {}
    void schedule_locked();
    void drain();
    // One call into the page: the events that fit in one piece's size, or
    // one piece of a long event.
    struct Call {
        std::vector<std::string> names;
        std::vector<std::string> payloads;
        std::string binary;       // '1' for each event that goes as its bytes, else '0'
        std::int32_t index = -1;  // the piece's, when it is one
        std::int32_t count = 0;
        std::size_t bytes = 0;
        std::uint64_t generation = 0;
        bool quotes = false;  // it hands the page a quote batch (or its last piece)
    };
    bool next_call_locked(bool room, std::function<void()>& action, Call& call);
    // Whether the quote batch at the front, alone in the queue, waits for
    // its time; a timer then sends it.
    bool hold_quotes_locked();
    void send(const Call& call);
    void sent_one_done(std::uint64_t generation, std::size_t bytes, bool quotes);
    void refused(std::uint64_t generation, std::size_t bytes, const char* reason);
    void weigh_refusal(std::uint64_t generation, std::size_t bytes, const std::string& reason);

    const Limits limits_;
    mutable std::mutex mutex_;
    WebKitWebView* view_ = nullptr;
    bool ready_ = false;
    bool scheduled_ = false;
    EventQueue queue_;
    // The event whose pieces are being sent: nothing comes between them.
    std::string current_name_;
    std::string current_text_;
    std::vector<std::string_view> pieces_;
    std::size_t next_piece_ = 0;
    bool current_quotes_ = false;  // the event in pieces is a quote batch
    // A quote batch has left the queue and the page has not drawn a frame
    // since it got it.
    bool quotes_in_flight_ = false;
    // When the last quote batch went (none yet: the first goes at once),
    // and whether a timer will send the one held until its time.
    std::optional<std::chrono::steady_clock::time_point> quotes_sent_;
    bool quote_timer_ = false;
    std::size_t in_flight_calls_ = 0;
    std::size_t in_flight_bytes_ = 0;
    std::uint64_t sent_calls_ = 0;
    std::uint64_t sent_events_ = 0;
    // Calls made for an earlier page are not waited for.
    std::uint64_t generation_ = 0;
    std::uint64_t refused_calls_ = 0;
    std::uint64_t refusals_weighed_ = 0;
};

}  // namespace zz::shell

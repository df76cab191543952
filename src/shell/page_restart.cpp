/*
 * Limits how often a page whose process ended is loaded again, words the reason, and keeps the
 * latest state events to replay to the new page. The restart count is a sliding window without a
 * lock, so its calls belong on one thread. The event store locks around its list.
 */
#include "shell/page_restart.hpp"

#include <algorithm>
#include <array>

namespace zz::shell {

// With 3 in 60 s, ends at 0, 10 and 20 s are allowed and one at 30 s is refused. Refusals are not
// recorded, so one at 60 s is allowed again.
bool PageRestarts::allow(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
    if (recent_.size() >= most_) return false;
    recent_.push_back(now);
    return true;
}

std::string page_end_text(PageEnd why) {
    switch (why) {
        case PageEnd::crashed:
            return "the page's process crashed";
        case PageEnd::out_of_memory:
            return "the page's process ran out of memory";
        case PageEnd::ended:
            break;
    }
    return "the page's process was ended";
}

namespace {
// Events that state a fact the page shows until it changes, not a change.
constexpr std::array<std::string_view, 5> kStateEvents = {"global_connection_status", "account_auth_success",
                                                          "account_update", "balance_update", "ping_update"};
}  // namespace

bool PageStateEvents::is_state_event(std::string_view name) {
    return std::find(kStateEvents.begin(), kStateEvents.end(), name) != kStateEvents.end();
}

void PageStateEvents::note(std::string_view name, const std::string& payload) {
    // Other events leave before the lock, and the list holds at most one entry per listed name.
    if (!is_state_event(name)) return;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(last_.begin(), last_.end(), [&](const auto& e) { return e.first == name; });
    if (it == last_.end())
        last_.emplace_back(std::string(name), payload);
    else
        it->second = payload;
}

std::vector<std::pair<std::string, std::string>> PageStateEvents::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void PageStateEvents::clear() {
    std::lock_guard lock(mutex_);
    last_.clear();
}

}  // namespace zz::shell

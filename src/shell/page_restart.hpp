#pragma once
// What a page started again after its web process ended needs: whether it
// may be started again (a page that keeps ending is not started in a loop),
// the words for why it ended, and the last state events it would otherwise
// wait for until the venue next changes them (the link's status, the account
// signed in, its figures).
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zz::shell {

class PageRestarts {
public:
    using Clock = std::chrono::steady_clock;
    // At most `most` restarts within `window`.
    explicit PageRestarts(std::size_t most = 3, std::chrono::seconds window = std::chrono::seconds(60))
        : most_(most), window_(window) {}
    // Whether a page that ended at `now` is started again; counts it if so.
    bool allow(Clock::time_point now);

private:
    std::size_t most_;
    std::chrono::seconds window_;
    std::deque<Clock::time_point> recent_;
};

// The reason WebKit gives, in the trader's words.
enum class PageEnd { crashed, out_of_memory, ended };
std::string page_end_text(PageEnd why);

// The last payload of each state event, in the order they first came.
class PageStateEvents {
public:
    static bool is_state_event(std::string_view name);
    // Any thread.
    void note(std::string_view name, const std::string& payload);
    std::vector<std::pair<std::string, std::string>> last() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> last_;
};

}  // namespace zz::shell

// The runtime's coroutine helpers and the drain that quitting relies on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/async_queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_asio.hpp"
#include "support/output_capture.hpp"

namespace zz::runtime {
namespace {

namespace asio = boost::asio;

// Runs `ctx` on a few threads until it has no work left.
void run_threads(asio::io_context& ctx, int n) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&] { ctx.run(); });
    for (auto& t : threads) t.join();
}

TEST(AsyncQueue, PopWaitsForPushesInOrderAndCloseEndsIt) {
    asio::io_context ctx;
    AsyncQueue<std::string> q;
    std::vector<std::string> got;
    bool ended = false;
    // Coroutine lambdas are kept in variables: their captures live in the
    // closure, which must outlive the coroutine.
    auto consumer = [&]() -> asio::awaitable<void> {
        while (auto item = co_await q.pop()) got.push_back(*item);
        ended = true;
    };
    auto producer = [&]() -> asio::awaitable<void> {
        for (const char* s : {"a", "b", "c"}) EXPECT_TRUE(q.push(s));
        q.close();
        EXPECT_FALSE(q.push("late"));
        co_return;
    };
    // The consumer starts first: it must wait, not spin or fail.
    spawn_on(ctx.get_executor(), consumer());
    spawn_on(ctx.get_executor(), producer());
    run_threads(ctx, 3);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(ended);
    EXPECT_EQ(q.size(), 0u);
}

TEST(AsyncQueue, ProducersOnOtherThreadsLoseNothing) {
    asio::io_context ctx;
    AsyncQueue<int> q;
    long sum = 0;
    int count = 0;
    auto consumer = [&]() -> asio::awaitable<void> {
        while (auto v = co_await q.pop()) {
            sum += *v;
            ++count;
        }
    };
    spawn_on(ctx.get_executor(), consumer());
    std::thread runner([&] { ctx.run(); });
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 1; i <= 1000; ++i) q.push(p * 1000 + i);
        });
    for (auto& t : producers) t.join();
    q.close();
    runner.join();
    EXPECT_EQ(count, 4000);
    EXPECT_EQ(sum, 4000L * 4001 / 2);
}

TEST(AsyncMutex, OneHolderAtATimeServedInOrder) {
    asio::io_context ctx;
    AsyncMutex m;
    int inside = 0, peak = 0;
    std::vector<int> order;
    auto holder = [&](int id) -> asio::awaitable<void> {
        auto guard = co_await m.lock();
        ++inside;
        peak = std::max(peak, inside);
        order.push_back(id);
        // Gives the others the chance to run while the lock is held.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --inside;
    };
    ASSERT_TRUE(m.try_lock());  // everyone queues behind this
    for (int i = 0; i < 5; ++i) spawn_on(ctx.get_executor(), holder(i));
    ctx.poll();
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(m.try_lock());
    m.unlock();
    ctx.restart();
    ctx.run();
    EXPECT_EQ(peak, 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(Runtime, DrainWaitsForPostedAndSpawnedWork) {
    std::latch started(3);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    auto blocked = [&] {
        started.count_down();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
    };
    post_task(blocked);
    post_blocking(blocked);
    auto on_strand = [&]() -> asio::awaitable<void> {
        blocked();
        co_return;
    };
    spawn(make_strand(), on_strand());
    started.wait();
    EXPECT_GE(pending_tasks(), 3u);
    EXPECT_FALSE(drain(std::chrono::milliseconds(20)));  // all three still blocked
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(drain(std::chrono::seconds(30)));
    EXPECT_EQ(pending_tasks(), 0u);
}

TEST(Runtime, FailingWorkIsReportedAndStillCounted) {
    zz::testing::OutputCapture capture(zz::testing::OutputCapture::Streams::error_only);
    post_task([] { throw std::runtime_error("boom"); });
    auto failing = []() -> asio::awaitable<void> {
        throw std::runtime_error("bang");
        co_return;
    };
    spawn(failing());
    ASSERT_TRUE(drain(std::chrono::seconds(30)));
    const std::string err = capture.take();
    EXPECT_NE(err.find("❌ Background task failed: boom"), std::string::npos) << err;
    EXPECT_NE(err.find("❌ Background task failed: bang"), std::string::npos) << err;
}

// A test that fails while its output is captured shows what was captured,
// the failure's own reason included, however the capture ends. Shown in a
// child process, whose failure is its own.
TEST(OutputCapture, AFailureUnderCaptureShowsItsReason) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        [] {
            zz::testing::OutputCapture capture;
            std::puts("a line of the program");
            ASSERT_TRUE(false) << "the reason 4711";  // returns early, the capture still going
            (void)capture.take();
        }();
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string shown;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_NE(shown.find("the reason 4711"), std::string::npos) << shown;
    EXPECT_NE(shown.find("a line of the program"), std::string::npos) << shown;
}

TEST(Runtime, StrandRunsItsWorkOneAtATime) {
    auto strand = make_strand();
    std::atomic<int> inside{0}, peak{0}, done{0};
    for (int i = 0; i < 50; ++i)
        asio::post(strand, [&] {
            const int now = ++inside;
            peak = std::max(peak.load(), now);
            --inside;
            ++done;
        });
    // Strand work is not counted by drain; wait for it through the strand.
    std::promise<void> last;
    asio::post(strand, [&] { last.set_value(); });
    last.get_future().wait();
    EXPECT_EQ(done.load(), 50);
    EXPECT_EQ(peak.load(), 1);
}

}  // namespace
}  // namespace zz::runtime

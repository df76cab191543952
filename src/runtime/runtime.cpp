/*
 * Runs posted work on two executors, a shared io_context with several threads and a small pool for
 * blocking calls, and keeps one count of unfinished tasks across both. Posting raises the count,
 * the end of a task lowers it, and drain() sleeps until it reaches zero or time runs out.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "runtime/runtime_asio.hpp"
#include "base/log.hpp"

namespace zz::runtime {
namespace {

struct SharedRuntime {
    boost::asio::io_context ctx;
    // Without this guard, run() would return as soon as the context had no work, and the workers
    // would end.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
    std::vector<std::thread> threads;

    SharedRuntime() {
        // hardware_concurrency() may return 0 when unknown, which becomes 2; 16 cores give 8.
        const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
        threads.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            threads.emplace_back([this] { ctx.run(); });
            // Idle workers end with the process; quitting drains the work
            // instead of joining them.
            threads.back().detach();
        }
    }
};

SharedRuntime& shared() {
    // Never destroyed: detached workers may still run while static
    // destructors execute at exit.
    static auto* rt = new SharedRuntime();
    return *rt;
}

struct Pending {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
};

Pending& pending() {
    static auto* p = new Pending();
    return *p;
}

// Counts the task from posting to its end; a task that throws is reported
// rather than ending the process.
std::function<void()> counted(std::function<void()> task) {
    // Counted on the posting thread before the task is queued, so a drain() right after the post
    // already sees it. A task that posts another raises the count from 1 to 2 before its own end
    // lowers it to 1, so no false zero appears between them.
    detail::task_started();
    return [task = std::move(task)] {
        // Destroyed after the try block and its handlers, so a failure is logged before the task
        // counts as finished.
        struct Finish {
            ~Finish() { detail::task_finished(); }
        } finish;
        try {
            task();
        } catch (const std::exception& e) {
            base::log::err("❌ Background task failed: {}", e.what());
        } catch (...) {
            base::log::err("❌ Background task failed");
        }
    };
}

}  // namespace

namespace detail {

void task_started() {
    std::lock_guard lock(pending().mutex);
    ++pending().count;
}

void task_finished() {
    Pending& p = pending();
    std::lock_guard lock(p.mutex);
    if (--p.count == 0) p.idle.notify_all();
}

}  // namespace detail

boost::asio::io_context& io() { return shared().ctx; }

boost::asio::thread_pool& blocking_pool() {
    // Four blocking tasks run at once; a fifth waits in the pool's queue.
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

void post_task(std::function<void()> task) { boost::asio::post(io(), counted(std::move(task))); }

void post_blocking(std::function<void()> task) { boost::asio::post(blocking_pool(), counted(std::move(task))); }

std::size_t worker_count() { return shared().threads.size(); }

std::size_t pending_tasks() {
    std::lock_guard lock(pending().mutex);
    return pending().count;
}

bool drain(std::chrono::milliseconds bound) {
    Pending& p = pending();
    std::unique_lock lock(p.mutex);
    // The predicate covers spurious wakeups and an already idle runtime. A counted task calling
    // this waits for itself, so it gets false once the bound has passed.
    return p.idle.wait_for(lock, bound, [&] { return p.count == 0; });
}

}  // namespace zz::runtime

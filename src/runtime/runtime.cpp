#include "runtime/runtime.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "runtime/runtime_asio.hpp"

namespace zz::runtime {
namespace {

struct SharedRuntime {
    boost::asio::io_context ctx;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
    std::vector<std::thread> threads;

    SharedRuntime() {
        const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
        threads.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            threads.emplace_back([this] { ctx.run(); });
            // Tasks end with the process; nothing joins the workers.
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

}  // namespace

boost::asio::io_context& io() { return shared().ctx; }

boost::asio::thread_pool& blocking_pool() {
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

void post_task(std::function<void()> task) { boost::asio::post(io(), std::move(task)); }

void post_blocking(std::function<void()> task) { boost::asio::post(blocking_pool(), std::move(task)); }

std::size_t worker_count() { return shared().threads.size(); }

}  // namespace zz::runtime

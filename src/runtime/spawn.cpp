/*
 * Starts coroutines on the shared runtime, a strand or a given executor, with all variants going
 * through spawn_on() so that they share the pending count and the error logging.
 */
#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "runtime/runtime.hpp"
#include "runtime/runtime_asio.hpp"
#include "base/log.hpp"

namespace zz::runtime {

// Each call makes a new strand; work is serialised only among users of the same one or its copies.
Strand make_strand() { return boost::asio::make_strand(io()); }

void spawn_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> work) {
    detail::task_started();
    boost::asio::co_spawn(ex, std::move(work), [](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                base::log::err("❌ Background task failed: {}", x.what());
            } catch (...) {
                base::log::err("❌ Background task failed");
            }
        }
        // Comes after the logging, so a drain() that sees zero knows the error was already
        // reported.
        detail::task_finished();
    });
}

void spawn(boost::asio::awaitable<void> work) { spawn_on(io().get_executor(), std::move(work)); }

void spawn(const Strand& strand, boost::asio::awaitable<void> work) { spawn_on(strand, std::move(work)); }

}  // namespace zz::runtime

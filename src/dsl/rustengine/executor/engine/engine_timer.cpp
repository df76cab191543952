// The strategy engine's delayed tasks on the shared runtime's timers (kept out
// of engine.cpp: Asio's coroutine headers are costly to compile).
#include "dsl/rustengine/executor/engine/engine_internal.hpp"

#include <utility>

#include "runtime/runtime_asio.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::executor::detail {

void post_after_on_timer(std::chrono::milliseconds d, std::function<void()> f) {
    // A timer, not a sleeping worker: bursts of notices absorb many.
    runtime::spawn([](std::chrono::milliseconds d, std::function<void()> f) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
        co_await timer.async_wait(boost::asio::use_awaitable);
        f();
    }(d, std::move(f)));
}

}  // namespace zz::executor::detail

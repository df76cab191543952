#pragma once
// Asio access to the shared runtime, for the layers that run coroutines or
// sockets on it. Kept apart from runtime.hpp so that only those layers pay
// for the Asio headers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zz::runtime {

boost::asio::io_context& io();
boost::asio::thread_pool& blocking_pool();

// Work of one service that must run one piece at a time, in order.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
Strand make_strand();

// Starts a coroutine on the shared runtime (or on `strand`). It counts as
// pending work until it ends; an exception that leaves it is reported on
// standard error. A coroutine lambda with captures must outlive the
// coroutine (keep it in a variable or pass values as parameters): the
// captures live in the closure, not in the coroutine frame.
void spawn(boost::asio::awaitable<void> work);
void spawn(const Strand& strand, boost::asio::awaitable<void> work);
// The same on any executor (a test's own io_context).
void spawn_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> work);

}  // namespace zz::runtime

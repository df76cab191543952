#pragma once
// Asio access to the shared runtime, for the layers that run coroutines or
// sockets on it. Kept apart from runtime.hpp so that only those layers pay
// for the Asio headers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zz::runtime {

boost::asio::io_context& io();
boost::asio::thread_pool& blocking_pool();

}  // namespace zz::runtime

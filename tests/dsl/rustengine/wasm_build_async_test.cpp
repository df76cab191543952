/*
 * Checks that an asynchronous build leaves the calling thread free. A coroutine on the io_context
 * hands a one-second fake compiler to a separate pool, while a 100 ms timer waits on the same
 * io_context.
 */
#include "dsl/rustengine/wasm_build_async.hpp"
#include "dsl/rustengine/fake_rustc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace zz::rustengine {
namespace {

namespace asio = boost::asio;
using namespace zz::rustengine::testing;

// Takes its arguments by value because the coroutine outlives the call that creates it. The result
// pointer must stay valid until io.run() returns.
asio::awaitable<void> build_into(asio::any_io_executor pool, ToolchainInfo tc, WasmBuildOptions opts,
                                 std::optional<WasmBuildResult>* result) {
  *result = co_await compile_rust_to_wasm_async(pool, tc, "pub fn f() {}", opts);
}

// While a slow compiler runs on the blocking pool, the caller's thread keeps
// serving its other work (a timer fires long before the build ends).
TEST(WasmBuildAsync, CompilerDoesNotBlockTheCallingThread) {
  TempTree tree;
  write_file(tree.root() / "bin" / "rustc",
             "#!/bin/sh\nif [ \"$1\" = --print ]; then echo /x; exit 0; fi\nsleep 1\n"
             "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
             "printf '\\000asm' > \"$out\"\n",
             true);
  ToolchainInfo tc{"fake", SystemToolchain{tree.root() / "bin" / "rustc", true}};
  WasmBuildOptions opts;
  opts.temp_dir = tree.dir("tmp");

  asio::io_context io;
  asio::thread_pool blocking(1);
  std::optional<WasmBuildResult> result;
  bool timer_fired_first = false;
  asio::co_spawn(io, build_into(blocking.get_executor(), tc, opts, &result), asio::detached);
  asio::steady_timer timer(io, std::chrono::milliseconds(100));
  // If the build blocked this thread, the timer would run after it, find a result and record
  // false. Both touch the result on the thread in io.run(), so no lock is needed.
  timer.async_wait([&](auto) { timer_fired_first = !result.has_value(); });
  io.run();
  blocking.join();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << (*result).error().errors.at(0).message;
  EXPECT_EQ((*result)->module_bytes, (std::vector<std::uint8_t>{0, 'a', 's', 'm'}));
  EXPECT_TRUE(timer_fired_first);
}

}  // namespace
}  // namespace zz::rustengine

#include "dsl/rustengine/wasm_build_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::rustengine {
namespace {

// A plain coroutine function rather than a capturing lambda: g++ 12 destroys
// the captures of a lambda handed to co_spawn twice.
boost::asio::awaitable<WasmBuildResult> build_on_pool(ToolchainInfo toolchain, std::string source,
                                                      WasmBuildOptions options) {
  co_return compile_rust_to_wasm(toolchain, source, options);
}

}  // namespace

boost::asio::awaitable<WasmBuildResult> compile_rust_to_wasm_async(boost::asio::any_io_executor blocking_pool,
                                                                   ToolchainInfo toolchain, std::string source,
                                                                   WasmBuildOptions options) {
  WasmBuildResult r = co_await boost::asio::co_spawn(
      blocking_pool, build_on_pool(std::move(toolchain), std::move(source), std::move(options)),
      boost::asio::use_awaitable);
  co_return r;
}

}  // namespace zz::rustengine

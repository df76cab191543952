#include "dsl/rustengine/wasm_build_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::rustengine {

boost::asio::awaitable<WasmBuildResult> compile_rust_to_wasm_async(boost::asio::any_io_executor blocking_pool,
                                                                   ToolchainInfo toolchain, std::string source,
                                                                   WasmBuildOptions options) {
  co_return co_await boost::asio::co_spawn(
      blocking_pool,
      [toolchain = std::move(toolchain), source = std::move(source),
       options]() -> boost::asio::awaitable<WasmBuildResult> {
        co_return compile_rust_to_wasm(toolchain, source, options);
      },
      boost::asio::use_awaitable);
}

}  // namespace zz::rustengine

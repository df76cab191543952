// The build as an awaitable: the compiler runs and is waited for on the
// blocking pool, so the calling runtime thread stays free meanwhile.
#pragma once

#include "dsl/rustengine/wasm_build.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zz::rustengine {

boost::asio::awaitable<WasmBuildResult> compile_rust_to_wasm_async(boost::asio::any_io_executor blocking_pool,
                                                                   ToolchainInfo toolchain, std::string source,
                                                                   WasmBuildOptions options = {});

}  // namespace zz::rustengine

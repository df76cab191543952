// A strategy's source compiled as the window's editor compiles it, with the
// system's rustc, in a private folder let go afterwards: the sealed module
// file's bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsl/rustengine/build_dir.hpp"
#include "dsl/rustengine/compiler.hpp"
#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "dsl/rustengine/toolchain.hpp"

namespace zz::testing {

// `folder`: the start of the private folder's name.
inline std::expected<std::vector<std::uint8_t>, std::string> language_module(std::string_view source,
                                                                              std::string_view folder) {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/bin/rustc") || !fs::exists("/usr/lib/rustlib/wasm32-unknown-unknown"))
        return std::unexpected(std::string("needs /usr/bin/rustc with the wasm32 library"));
    const rustengine::RustCompiler compiler{
        rustengine::ToolchainInfo{"rustc", rustengine::SystemToolchain{"/usr/bin/rustc", true}}, {}, {}};
    auto dir = rustengine::make_private_dir(rustengine::temp_root(), folder);
    if (!dir) return std::unexpected(dir.error());
    rustengine::ScopedDir guard(*dir);
    rustengine::CompileEnvironment env;
    env.workspace_root = [root = dir->string()]() -> std::expected<std::string, std::string> { return root; };
    env.temp_dir = *dir;
    const auto r = rustengine::compile_to_tbc(compiler, source, "strategies/Bench.zv", nullptr, env);
    if (!r.success || !r.output_file) {
        std::string why = "the compilation failed";
        for (const auto& e : r.errors) why += ": " + e.message;
        return std::unexpected(why);
    }
    return rustengine::read_tbc_file(*r.output_file);
}

// The same module opened as the engine loads a strategy's file: its bytes and
// metadata (`is_strategy` false where the source is an indicator).
inline std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string> language_strategy(
    std::string_view source, std::string_view folder) {
    auto bytes = language_module(source, folder);
    if (!bytes) return std::unexpected(bytes.error());
    auto opened = rustengine::open_tbc_bytes(rustengine::ContainerKeys{}, *bytes);
    if (!opened) return std::unexpected(opened.error().text);
    auto loaded = std::make_shared<executor::LoadedStrategy>();
    loaded->wasm = std::move(opened->wasm_bytes);
    if (auto* st = std::get_if<records::module_metadata::Strategy>(&opened->metadata)) loaded->metadata = st->metadata;
    else loaded->is_strategy = false;
    return loaded;
}

}  // namespace zz::testing

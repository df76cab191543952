// One compilation from ZUVE text to a `.tbc` file: front end, metadata, Rust
// generation, rustc, container and file, with progress events on the way.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dsl/rustengine/diagnostics.hpp"
#include "dsl/rustengine/metadata_extraction.hpp"
#include "dsl/rustengine/rust_compiler.hpp"
#include "dsl/semantic/typed_tree.hpp"
#include "runtime/event_sink.hpp"

namespace zz::rustengine {

struct CompileStats {
  std::uint64_t compilation_time_ms = 0;
  std::uint64_t lexing_time_ms = 0;
  std::uint64_t parsing_time_ms = 0;
  std::uint64_t semantic_time_ms = 0;
  std::uint64_t codegen_time_ms = 0;
  std::uint32_t source_lines = 0;
  std::uint32_t instruction_count = 0;
};

struct CompileResult {
  bool success = false;
  std::vector<CompileError> errors;
  std::vector<CompileWarning> warnings;
  CompileStats stats;
  std::optional<std::string> output_file;
  std::optional<std::uint64_t> output_size;
};

// The six keys in order; absent optionals are null.
nlohmann::ordered_json compile_result_json(const CompileResult& r);

// What a compilation needs from the application.
struct CompileEnvironment {
  // The product folder the `.tbc` file must stay inside.
  std::function<std::expected<std::string, std::string>()> workspace_root;
  // Drops cached copies of the module at this path (the executors' caches).
  std::function<void(const std::string&)> invalidate_module_caches;
  // Folder of the copy of the generated source and of the build folders;
  // TMPDIR (or /tmp) when empty.
  std::optional<std::filesystem::path> temp_dir;
};

// Lines as the editor counts them: a final line feed opens no further line.
std::uint32_t count_source_lines(std::string_view source);

// Lexer, parser, module detector and checker; what they refuse in words, each
// at its line and column.
std::expected<semantic::CheckedProgram, std::vector<CompileError>> run_front_end(const dsl::Lexer& lexer,
                                                                                 std::string_view source);

// The facts of a checked program the metadata is made from.
extraction::CheckedProgramView metadata_view(const semantic::CheckedProgram& program);

// Blocks until rustc is done: run it on the blocking pool.
CompileResult compile_to_tbc(const RustCompiler& compiler, std::string_view source, std::string_view file_path,
                             const AppHandle& app, const CompileEnvironment& env);

void emit_compilation_progress(const AppHandle& app, std::uint32_t percent, std::string_view message);

}  // namespace zz::rustengine

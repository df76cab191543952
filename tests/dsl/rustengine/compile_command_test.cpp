// The compile-and-save command end to end: ZUVE text in, `.tbc` file and
// events out, with the system rustc.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

#include "commands/invoke.hpp"
#include "commands/invoke_helpers.hpp"
#include "dsl/rustengine/compile_commands.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "dsl/rustengine/wasm_build.hpp"

namespace zz::rustengine {
namespace {

namespace fs = std::filesystem;

// The text starts right after the opening bracket, so it has exactly 10 lines, the number a test
// below expects as source_lines. It is compiled here but not run.
const char* kStrategy = R"(parameters {
    double lots = 0.1;
}
state {
    int n = -1;
}
Tick() {
    n = n - 1;
    if (n < -3) { Trade.Buy("EURUSD", lots); }
}
)";

// Both the compiler and its wasm32 library must be at these fixed paths. The tests that need them
// skip when either is absent, so a machine without them reports no failure.
bool have_wasm_rustc() {
  return fs::exists("/usr/bin/rustc") && fs::exists("/usr/lib/rustlib/wasm32-unknown-unknown");
}

// Holds a command dispatcher set up for the compile command, together with everything the command
// may touch: a private folder, a sink that records events and a list of the invalidated paths. The
// members are destroyed in reverse order, so d goes before the list that its callback writes to.
struct Fixture {
  fs::path root;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::vector<std::string> invalidated;
  commands::Dispatcher d;

  Fixture() {
    // mkdtemp replaces the X characters in place, which is why this is a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zz-compile-XXXXXX";
    root = ::mkdtemp(tmpl);
    // Only the temporary folder is made here. The product folder doesn't exist yet, so a
    // successful compile has to create it along with "strategies".
    fs::create_directories(root / "tmp");
    auto ctx = std::make_shared<CompileCommandContext>(CompileCommandContext{RustCompiler::create(), {}});
    ctx->environment.workspace_root = [r = root / "product"]() -> std::expected<std::string, std::string> {
      return r.string();
    };
    // The callback keeps a pointer to this fixture, so the fixture must stay at its address for as
    // long as the command can run.
    ctx->environment.invalidate_module_caches = [this](const std::string& p) { invalidated.push_back(p); };
    ctx->environment.temp_dir = root / "tmp";
    d.manage(commands::test_support::placeholder_state());
    EXPECT_TRUE(register_compile_commands(d, ctx));
  }
  // Runs also when an ASSERT leaves a test early, so the folder is removed in either case.
  ~Fixture() { fs::remove_all(root); }

  // Handy for checking values. The parsed object sorts its keys, so tests of key order start from
  // compile_text instead.
  nlohmann::json compile(const std::string& source, const std::string& path) {
    return nlohmann::json::parse(compile_text(source, path));
  }
  // Sends the command through the dispatcher as a caller would and returns the raw reply text. A
  // refused compile must still arrive as an ok reply, with the refusal inside its JSON.
  std::string compile_text(const std::string& source, const std::string& path) {
    commands::Invocation inv;
    // Shared between this function and the responder, so it stays alive whichever of them finishes
    // last. It takes one value, so a second reply would throw.
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto future = promise->get_future();
    inv.command = "dsl_compile_and_save_rust_code";
    inv.payload = nlohmann::json{{"source", source}, {"filePath", path}};
    inv.origin = std::string(commands::kInternalOrigin);
    inv.app = sink;
    inv.responder = [promise](commands::Reply r) { promise->set_value(std::move(r)); };
    EXPECT_TRUE(d.invoke_handler(std::move(inv)));
    // Blocks until the responder has run, whichever thread it runs on.
    const commands::Reply r = future.get();
    EXPECT_TRUE(r.ok) << r.json;
    return r.json;
  }

  // Gives the percentages in the order they were recorded and leaves out events with other names.
  std::vector<int> progress() const {
    std::vector<int> out;
    for (const auto& e : sink->events())
      if (e.name == "dsl-compilation-progress") out.push_back(nlohmann::json::parse(e.payload)["progress"].get<int>());
    return out;
  }
};

TEST(CompileCommand, WritesTheModuleAndReportsEveryStage) {
  if (!have_wasm_rustc()) GTEST_SKIP() << "no Debian rustc with the wasm32-unknown-unknown library";
  Fixture f;
  const auto r = f.compile(kStrategy, "strategies/s.zuve");
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
  const fs::path out = f.root / "product" / "strategies" / "s.tbc";
  EXPECT_EQ(r["output_file"], out.string());
  EXPECT_EQ(r["output_size"].get<std::uint64_t>(), fs::file_size(out));
  EXPECT_EQ(r["stats"]["source_lines"], 10);
  for (const char* zero : {"lexing_time_ms", "parsing_time_ms", "semantic_time_ms", "codegen_time_ms", "instruction_count"})
    EXPECT_EQ(r["stats"][zero], 0) << zero;
  // The exact list is compared, so a stage that is skipped, repeated or moved fails the test.
  EXPECT_EQ(f.progress(), (std::vector<int>{5, 15, 30, 50, 80, 90, 95, 100}));
  const auto events = f.sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "zuve-compilation-finished");
  EXPECT_EQ(nlohmann::json::parse(events.back().payload)["path"], out.string());
  // One compile invalidates one path, that of the written module and not of its source.
  EXPECT_EQ(f.invalidated, std::vector<std::string>{out.string()});
  EXPECT_TRUE(fs::exists(f.root / "tmp" / "generated_zuve_code.rs"));

  // The file opens again into a WebAssembly module and a strategy's metadata.
  auto bytes = read_tbc_file(out);
  ASSERT_TRUE(bytes);
  auto opened = open_tbc_bytes(ContainerKeys{}, *bytes);
  ASSERT_TRUE(opened);
  // Guards the next line, which reads four bytes from the start of the module.
  ASSERT_GE(opened->wasm_bytes.size(), 4u);
  // The length is given because the WebAssembly magic begins with a zero byte. Without it the
  // string would end there and be empty.
  EXPECT_EQ(std::string(opened->wasm_bytes.begin(), opened->wasm_bytes.begin() + 4), std::string("\0asm", 4));
  const records::ModuleMetadata::variant& meta = opened->metadata;
  ASSERT_TRUE(std::holds_alternative<records::module_metadata::Strategy>(meta));
}

TEST(CompileCommand, ResultKeysInOrderAndTheSourceCopyFollowsNoLink) {
  if (!have_wasm_rustc()) GTEST_SKIP() << "no Debian rustc with the wasm32-unknown-unknown library";
  Fixture f;
  // A link planted where the copy of the generated source goes.
  const fs::path victim = f.root / "victim.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // compile starts.
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, f.root / "tmp" / "generated_zuve_code.rs");
  const std::string text = f.compile_text(kStrategy, "strategies/s.zuve");
  std::vector<std::string> keys, stats;
  // ordered_json keeps keys in the order of the text, while the plain json type would sort them
  // and hide a change.
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  for (const auto& [k, v] : ordered["stats"].items()) stats.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "errors", "warnings", "stats", "output_file", "output_size"}));
  EXPECT_EQ(stats, (std::vector<std::string>{"compilation_time_ms", "lexing_time_ms", "parsing_time_ms", "semantic_time_ms",
                                             "codegen_time_ms", "source_lines", "instruction_count"}));
  ASSERT_TRUE(ordered["success"].get<bool>()) << text;
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  const fs::path copy = f.root / "tmp" / "generated_zuve_code.rs";
  // The link itself has been replaced by a regular file, and its former target still holds "keep".
  EXPECT_FALSE(fs::is_symlink(copy));
  std::ifstream written(copy);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(written), {}).find("pub extern \"C\" fn tick("), std::string::npos);

  // An error's keys and its location's keys keep their order too.
  const auto refused = nlohmann::ordered_json::parse(f.compile_text("state {\n  int x = 1 $ 2;\n}\n", "a.zuve"));
  // The refused source reuses the stray "$", so the reply holds an error with a location whose
  // keys can be listed.
  std::vector<std::string> error_keys, location_keys;
  for (const auto& [k, v] : refused["errors"][0].items()) error_keys.push_back(k);
  for (const auto& [k, v] : refused["errors"][0]["location"].items()) location_keys.push_back(k);
  EXPECT_EQ(error_keys, (std::vector<std::string>{"message", "severity", "location", "error_code", "fixes"}));
  EXPECT_EQ(location_keys, (std::vector<std::string>{"line", "column", "offset", "length"}));
}

TEST(CompileCommand, RefusalsComeBackAsResults) {
  if (!have_wasm_rustc()) GTEST_SKIP() << "no Debian rustc with the wasm32-unknown-unknown library";
  Fixture f;
  // A lexer error: one positioned error, and only the first progress event.
  auto r = f.compile("state {\n  int x = 1 $ 2;\n}\n", "a.zuve");
  EXPECT_FALSE(r["success"].get<bool>());
  ASSERT_EQ(r["errors"].size(), 1u) << r.dump(2);
  EXPECT_EQ(r["errors"][0]["location"]["line"], 2);
  // The "$" is the 13th character of the second line, counting its two leading spaces.
  EXPECT_EQ(r["errors"][0]["location"]["column"], 13);
  // In words after its place, as the editor shows it.
  EXPECT_EQ(r["errors"][0]["message"], "Line 2:13: Unexpected character '$'");
  EXPECT_EQ(r["errors"][0]["fixes"], nlohmann::json::array({"Check ZUVE syntax and semantics"}));
  EXPECT_TRUE(r["output_file"].is_null());
  EXPECT_TRUE(r["output_size"].is_null());
  // Lexing fails before the second stage is reported, so 15 and later values never appear.
  EXPECT_EQ(f.progress(), std::vector<int>{5});

  // Paths that would leave the product folder.
  for (const std::string& path : {std::string("/tmp/elsewhere.zuve"), std::string("../up.zuve"),
                                 std::string("strategies/../../up.zuve")}) {
    // The source itself compiles, so the path alone causes the refusal. "strategies/../../up.zuve"
    // goes down one folder and up two, which ends beside the product folder.
    r = f.compile(kStrategy, path);
    EXPECT_FALSE(r["success"].get<bool>()) << path;
    ASSERT_EQ(r["errors"].size(), 1u) << path;
    EXPECT_EQ(r["errors"][0]["error_code"], "PATH_RESOLUTION_FAILED") << path;
  }
  EXPECT_FALSE(fs::exists("/tmp/elsewhere.tbc"));
  // Both relative paths would have put their module here, one level above "product".
  EXPECT_FALSE(fs::exists(f.root / "up.tbc"));
}

TEST(CompileCommand, RustcErrorsPointAtTheZuveLine) {
  if (!have_wasm_rustc()) GTEST_SKIP() << "no Debian rustc with the wasm32-unknown-unknown library";
  // The generator marks each statement with the ZUVE position it came from.
  const ToolchainInfo tc{"rustc", SystemToolchain{"/usr/bin/rustc", true}};
  auto r = compile_rust_to_wasm(tc, "pub fn f() {\n    /*ZUVE:7:3*/ let x: i32 = \"s\";\n}\n");
  ASSERT_FALSE(r);
  ASSERT_FALSE(r.error().errors.empty());
  EXPECT_EQ(r.error().errors[0].location.line, 7u);
  EXPECT_EQ(r.error().errors[0].location.column, 3u);
}

}  // namespace
}  // namespace zz::rustengine

/*
 * Runs the engine's commands against compiled module files written into a workspace folder and
 * checks what they answer. The first test runs a strategy, rewrites its file and runs it again, to
 * tell when the cached module answers and when the file does. The second asks for the metadata of
 * files and built-in indicators by path, and compares either the name or the start of the error
 * text. The module files are written with the same wasm bytes, so the metadata alone makes their
 * answers differ.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>

#include "commands/invoke.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "dsl/rustengine/executor/service/engine_commands.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "records/metadata_json.hpp"
#include "runtime/runtime.hpp"
#include "commands/invoke_helpers.hpp"
#include "engine_commands_fixture.hpp"
#include "service_test_files.hpp"
#include "support/env_scope.hpp"

namespace zz::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using commands::test_support::err_text;
using commands_test::bars;
using commands_test::EngineCommands;
using commands_test::strategy_meta;
using commands_test::write_module;
using service_test::write_text;

TEST_F(EngineCommands, ARewrittenFileIsReadAgainOnlyAfterInvalidation) {
    const fs::path file = root / "Alpha.tbc";
    write_module(file, records::module_metadata::Strategy{strategy_meta("Alpha")}, strategy_wasm);
    candles.merge("EURUSD", bars(10));
    // Runs the strategy and takes the name of the first indicator in the answer, which comes from
    // the module's metadata. It tells which version of the file was used, Alpha or Beta.
    auto name = [&] {
        auto r = execute("EURUSD", "ws__a", json::object());
        EXPECT_TRUE(r.ok) << r.json;
        // A failed run gives an empty name, so an error answer is not searched for indicators and
        // the comparison at the call fails as well.
        return r.ok ? json::parse(r.json)["indicators"][0]["indicatorName"].get<std::string>() : "";
    };
    EXPECT_EQ(name(), "Alpha");
    write_module(file, records::module_metadata::Strategy{strategy_meta("Beta")}, strategy_wasm);
    // The file on disk says Beta by now, so Alpha can only come from the module kept since the
    // first run.
    EXPECT_EQ(name(), "Alpha");
    // The cache is told the full path of the file, not the short reference that a command uses.
    handle->invalidate_module_caches(file.string());
    EXPECT_EQ(name(), "Beta");
    // An indicator at a path fails the run, and the next strategy is unaffected.
    write_module(root / "Osc.tbc", records::module_metadata::Indicator{records::IndicatorMetadata{}}, strategy_wasm);
    // The wasm bytes are those of the working strategy, so the refusal rests on the kind of
    // metadata alone.
    auto r = execute("EURUSD", "ws__o", json::object(), "Osc");
    EXPECT_EQ(err_text(r), "Expected strategy module but found indicator");
    EXPECT_EQ(name(), "Beta");
}

TEST_F(EngineCommands, MetadataOfFilesAndBuiltIns) {
    records::IndicatorMetadata osc;
    osc.name = "MyOsc";
    write_module(root / "indicators" / "MyOsc.tbc", records::module_metadata::Indicator{osc}, strategy_wasm);
    write_module(root / "Alpha.tbc", records::module_metadata::Strategy{strategy_meta("Alpha")}, strategy_wasm);
    write_text(root / "notes.zv", "Tick() { }\n");
    {
        // Changing the middle byte keeps the length and leaves the container readable, so the
        // Damaged case expects the decrypt step to fail. The plain text in notes.zv fails one step
        // earlier, when it is deserialized.
        auto bytes = rustengine::read_tbc_file(root / "Alpha.tbc").value();
        bytes[bytes.size() / 2] ^= 0x55;
        // The unnamed stream closes at the end of the statement, so the bytes are written out
        // before a command opens the file.
        std::ofstream(root / "Damaged.tbc", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const auto& registry = indicators::native_indicator_registry();
    // The expected RSI name is read from the registry, so the cases do not depend on how the
    // indicator spells its display name.
    const json rsi = records::indicator_metadata_to_json(indicators::find_native_indicator(registry, "RSI")->metadata());

    struct Case {
        const char* command;
        const char* path;
        std::string expect;  // the error text's start, or "" for success
        std::string name;    // the metadata's name on success
    } cases[] = {
        {"extract_indicator_metadata", "builtin::RSI", "", rsi["name"]},
        {"extract_indicator_metadata", "builtin::RSI.tbc", "", rsi["name"]},
        {"extract_indicator_metadata", "native::RSI", "", rsi["name"]},
        {"extract_indicator_metadata", "indicators/MyOsc", "", "MyOsc"},
        {"extract_strategy_metadata", "Alpha", "", "Alpha"},
        {"extract_indicator_metadata", "builtin::Zzqq",
         "Failed to extract metadata: Built-in indicator metadata not found: Zzqq", ""},
        {"extract_indicator_metadata", "native::Zzqq", "Failed to extract metadata: Built-in indicator not found: Zzqq", ""},
        {"extract_indicator_metadata", "Alpha",
         "Failed to extract metadata: Cannot extract indicator metadata from a strategy module", ""},
        {"extract_strategy_metadata", "indicators/MyOsc",
         "Failed to extract strategy metadata: Cannot extract strategy metadata from an indicator module", ""},
        {"extract_indicator_metadata", "indicators/Missing", "Failed to extract metadata: TBC file not found: indicators/Missing", ""},
        {"extract_strategy_metadata", "notes.zv", "Failed to extract strategy metadata: Failed to deserialize TBC file: ", ""},
        {"extract_strategy_metadata", "Damaged", "Failed to extract strategy metadata: Failed to decrypt TBC file: ", ""},
        {"extract_strategy_metadata", "/etc/passwd", "Failed to extract strategy metadata: Path is outside the workspace: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.path);
        auto r = invoke(c.command, {{"tbcPath", c.path}});
        // Errors are matched by their start, because some go on with details that the test leaves
        // open, as after "Failed to decrypt TBC file: ".
        if (!c.expect.empty()) {
            ASSERT_FALSE(r.ok) << r.json;
            EXPECT_TRUE(err_text(r).starts_with(c.expect)) << err_text(r);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.json;
        // ordered_json keeps the keys in the order of the text. Plain json would sort them while
        // parsing, and the order check below would pass for any answer.
        auto value = nlohmann::ordered_json::parse(r.json);
        EXPECT_EQ(value["name"], c.name);
        // Every object's keys in ascending byte order, as a JSON value writes them.
        std::vector<std::string> keys;
        for (auto& [k, v] : value.items()) keys.push_back(k);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    }
    // builtin:: answers the declared fills, native:: completes their colours.
    int with_fills = 0;
    for (const auto& [id, meta] : indicators::list_native_indicators(registry)) {
        if (meta.display_settings.fills.empty()) continue;
        ++with_fills;
        auto plain = json::parse(invoke("extract_indicator_metadata", {{"tbcPath", "builtin::" + id}}).json);
        auto completed = json::parse(invoke("extract_indicator_metadata", {{"tbcPath", "native::" + id}}).json);
        EXPECT_EQ(plain, records::indicator_metadata_to_json(meta)) << id;
        for (const auto& f : completed["display_settings"]["fills"]) {
            EXPECT_FALSE(f["color_up"].is_null()) << id;
            EXPECT_FALSE(f["color_down"].is_null()) << id;
        }
    }
    // Without this count the loop would pass with nothing checked if no built-in indicator
    // declared fills.
    EXPECT_GT(with_fills, 0);
}

}  // namespace
}  // namespace zz::engine

// The workspace and the editor headless, through the runner's script mode
// over the whole application in a private HOME: files made, opened, edited,
// checked and saved; the real inotify watcher's events (also for a file the
// test writes itself); a rename; a trash into the private desktop trash; the
// tree scan; and a compiled module rewritten outside that runs anew.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/manager/symbol_registry.hpp"
#include "dsl/rustengine/executor/engine/candles.hpp"
#include "dsl/rustengine/executor/service/engine_commands_fixture.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using zz::testing::EnvScope;
using zz::testing::TempHome;

constexpr const char* kSource = "int x = 5;\ndouble g(double p) { return p + x; }\n";

TEST(WorkspaceScript, EditorAndWorkspaceThroughTheRunner) {
    TempHome home;
    auto app = build_application({home.root(), home.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const fs::path ws = home.workspace();

    // A compiled strategy in the workspace root, over candles the engine has.
    records::SymbolMetadata eurusd;
    eurusd.symbol = "EURUSD";
    eurusd.digits = 5;
    eurusd.point = 0.00001;
    market::process_symbol_registry()->put_list({eurusd});
    executor::process_m1_cache().merge("EURUSD", engine::commands_test::bars(10));
    auto wasm = wasm::test::wat(engine::commands_test::kStrategyWat);
    ASSERT_TRUE(wasm) << wasm.error();
    const auto write_strategy = [&](const char* name) {
        engine::commands_test::write_module(
            ws / "Alpha.tbc", records::module_metadata::Strategy{engine::commands_test::strategy_meta(name)}, *wasm);
    };

    const auto invoke = [](const char* name, json args = json::object()) {
        return json{{"invoke", name}, {"args", std::move(args)}}.dump();
    };
    const json execute{{"tbcPath", "Alpha"}, {"instanceId", "ws__a"}, {"userParameters", json::object()},
                       {"symbol", "EURUSD"}, {"timeframe", "M5"}};
    const std::string demo = "strategies/demo.zuve";
    const std::vector<std::string> steps = {
        invoke("fs_initialize_workspace"),
        invoke("fs_create_file", {{"relativePath", demo}, {"content", kSource}}),
        invoke("fs_start_watching"),
        invoke("ide_open_file", {{"relativePath", demo}}),
        invoke("ide_update_content", {{"path", demo}, {"content", std::string(kSource) + "int y = 1;\n"}}),
        invoke("ide_get_stats"),
        invoke("ide_get_diagnostics", {{"path", demo}, {"content", "int x = 5;\nint y = 6;\nint $ = 7;\n"}}),
        invoke("ide_get_completions", {{"path", demo}, {"content", "Trade."}, {"line", 1}, {"column", 7}}),
        invoke("ide_get_hover", {{"path", demo}, {"content", kSource}, {"line", 2}, {"column", 33}}),
        invoke("ide_get_signature_help", {{"path", demo}, {"content", "Trade.Positions("}, {"line", 1}, {"column", 17}}),
        invoke("execute_strategy_with_params", execute),
        invoke("ide_save_file", {{"path", demo}}),
        json{{"sleep_ms", 500}}.dump(),
        invoke("execute_strategy_with_params", execute),
        invoke("fs_rename_item", {{"relativePath", "projects/own.txt"}, {"newName", "renamed.txt"}}),
        invoke("fs_delete_item", {{"relativePath", "projects/renamed.txt"}}),
        invoke("fs_scan_workspace"),
        json{{"sleep_ms", 300}}.dump(),
        invoke("fs_stop_watching"),
    };
    std::string script;
    for (const auto& s : steps) script += s + "\n";

    std::mutex m;
    std::vector<json> replies, changes;
    bool rewritten = false;
    const auto out = [&](const std::string& line) {
        json j = json::parse(line);
        std::lock_guard l(m);
        if (j.value("event", "") == "file-system-changed") changes.push_back(j["payload"]);
        if (!j.contains("command")) return;
        replies.push_back(j);
        // After the first run: the module is rewritten outside the program,
        // and a file the editor knows nothing of appears.
        if (j["command"] == "execute_strategy_with_params" && !std::exchange(rewritten, true)) {
            write_strategy("Beta");
            EnvScope::write_file(ws / "projects/own.txt", "mine");
        }
    };
    write_strategy("Alpha");
    std::istringstream in(script);
    EXPECT_EQ(tools::run_script(in, app->dispatcher, out), 0);

    std::lock_guard l(m);
    ASSERT_EQ(replies.size(), steps.size() - 2);
    for (const auto& r : replies) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    const auto value = [&](std::size_t i) { return replies[i]["value"]; };
    EXPECT_EQ(value(0), ws.string());
    EXPECT_EQ(value(1), (ws / demo).string());
    EXPECT_EQ(value(3)["content"], kSource);
    EXPECT_EQ(value(3)["language"], "tradingdsl");
    EXPECT_EQ(value(4), true);
    EXPECT_EQ(value(5), (json{{"active_file", demo}, {"dirty_file_paths", {demo}}, {"dirty_files", 1},
                              {"memory_usage", "optimized"}, {"performance", "ultra-fast"}, {"total_files", 1}}));
    ASSERT_EQ(value(6).size(), 1u);
    EXPECT_EQ(value(6)[0]["source"], "ZUVE Lexer");
    EXPECT_EQ(value(6)[0]["start_line_number"], 3);
    EXPECT_EQ(value(6)[0]["start_column"], 5);
    EXPECT_EQ(value(6)[0]["end_column"], 6);
    ASSERT_FALSE(value(7).empty());
    EXPECT_EQ(value(7)[0]["label"], "Buy");
    EXPECT_EQ(value(8), "**int x**");
    EXPECT_EQ(value(9)["activeParameter"], -1);
    EXPECT_EQ(value(10)["indicators"][0]["indicatorName"], "Alpha");
    EXPECT_EQ(value(11), true);
    EXPECT_EQ(EnvScope::read_file(ws / demo), std::string(kSource) + "int y = 1;\n");
    // The module rewritten outside was loaded anew.
    EXPECT_EQ(value(12)["indicators"][0]["indicatorName"], "Beta");
    EXPECT_EQ(EnvScope::read_file(home.root() / ".local/share/Trash/files/renamed.txt"), "mine");
    std::vector<std::string> top;
    for (const auto& n : value(15)) top.push_back(n["name"]);
    EXPECT_EQ(top, (std::vector<std::string>{"indicators", "presets", "projects", "strategies", "templates", "Alpha.tbc"}));

    const auto seen = [&](const char* type, const std::string& path) {
        for (const auto& c : changes)
            if (c["event_type"] == type && c["path"] == path) return true;
        return false;
    };
    EXPECT_TRUE(seen("modified", demo));
    EXPECT_TRUE(seen("modified", "Alpha.tbc"));
    EXPECT_TRUE(seen("created", "projects/own.txt"));
    EXPECT_TRUE(seen("modified", "projects/renamed.txt"));
    for (const auto& c : changes) {
        const std::string p = c["path"];
        EXPECT_FALSE(p.starts_with(".") || p.find("/.") != std::string::npos) << c.dump();
    }
    EXPECT_TRUE(app->shutdown());
}

// A file the editor could not send back whole in one page message is refused
// when opened, before anything reads it; one at the limit opens and saves.
TEST(WorkspaceScript, FilesTooLargeToSaveBackAreNotOpened) {
    TempHome home;
    auto app = build_application({home.root(), home.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const fs::path ws = home.workspace();
    fs::create_directories(ws / "projects");
    constexpr std::uintmax_t kLimit = 16u << 20;
    EnvScope::write_file(ws / "projects/limit.txt", std::string(kLimit, 'a'));
    EnvScope::write_file(ws / "projects/over.txt", std::string(kLimit + 1, 'a'));
    // 250 MB without the disk space: a sparse file.
    EnvScope::write_file(ws / "projects/huge.txt", "");
    fs::resize_file(ws / "projects/huge.txt", 250u << 20);

    const std::string too_large = "File system error: Failed to read file: file is larger than 16777216 bytes";
    const auto open = [&](const std::string& path) {
        return tools::call(app->dispatcher, "ide_open_file", {{"relativePath", path}}, nullptr);
    };
    auto at = open("projects/limit.txt");
    ASSERT_TRUE(at && at->ok) << (at ? at->json.substr(0, 300) : "no reply");
    EXPECT_EQ(json::parse(at->json)["size"], kLimit);
    for (const char* path : {"projects/over.txt", "projects/huge.txt"}) {
        auto r = open(path);
        ASSERT_TRUE(r) << path;
        EXPECT_FALSE(r->ok) << path;
        EXPECT_EQ(json::parse(r->json), fmt::format("Failed to open file {}: {}", path, too_large)) << path;
        auto read = tools::call(app->dispatcher, "fs_read_file", {{"relativePath", path}}, nullptr);
        ASSERT_TRUE(read) << path;
        EXPECT_EQ(json::parse(read->json), "Failed to read file: file is larger than 16777216 bytes") << path;
    }
    EXPECT_TRUE(app->shutdown());
}

}  // namespace
}  // namespace zz::app

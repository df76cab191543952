// The editor commands through the dispatcher: argument keys, the JSON forms
// and key orders, error texts, bulk operations and the tab switches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/invoke.hpp"
#include "ide/commands.hpp"
#include "ide/mod.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"

namespace zz::ide {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using zz::testing::EnvScope;
using zz::testing::TempHome;

// Drives the editor commands as a caller would, by name and JSON arguments, and compares the raw
// reply text as well as its parsed form. Before each test a fresh dispatcher gets the commands and
// the internal origin, and a temporary home gets three small files whose content is their own
// name. Dispatcher and home belong to one test, but the open tabs live in the manager behind
// ide_manager(), which outlasts it; the teardown therefore closes them, or a later test would find
// wrong counts and a wrong active file.
struct IdeCommands : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(register_ide_commands(d));
        d.trust_origin(std::string(commands::kInternalOrigin));
        for (const char* f : {"a.zuve", "b.zuve", "c.zuve"}) EnvScope::write_file(home.workspace() / "s" / f, f);
    }
    void TearDown() override {
        for (const auto& p : ide_manager().tab_list()) ide_manager().close_file(p);
    }
    // The reply's text: the value on success, the error text otherwise.
    std::pair<bool, std::string> call(const std::string& name, json args = json::object()) {
        auto r = tools::call(d, name, std::move(args), sink);
        // An empty result means the name is not registered; a command that ran and failed still
        // gives a result, with ok false and its error text in the json field.
        if (!r) return {false, "no such command"};
        return {r->ok, r->json};
    }
    TempHome home;
    commands::Dispatcher d;
    AppHandle sink = std::make_shared<RecordingSink>();
};

TEST_F(IdeCommands, FilesAndTheirForms) {
    auto opened = call("ide_open_file", {{"relativePath", "s/a.zuve"}});
    ASSERT_TRUE(opened.first) << opened.second;
    const json f = json::parse(opened.second);
    // Cut just before the content key, so the raw text itself shows that path and name come first,
    // with no spaces.
    EXPECT_EQ(opened.second.substr(0, opened.second.find(",\"content\"")), R"({"path":"s/a.zuve","name":"a.zuve")");
    std::vector<std::string> keys;
    // nlohmann's plain json sorts its keys, so f could not show the order sent; ordered_json keeps
    // the order of the text.
    const auto ordered = nlohmann::ordered_json::parse(opened.second);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "content", "is_dirty", "language", "last_modified", "size"}));
    // The file holds its own name, a.zuve: 6 bytes.
    EXPECT_EQ(f["size"], 6);

    // "relativePath" for the open, "path" for the rest.
    EXPECT_FALSE(call("ide_open_file", {{"path", "s/a.zuve"}}).first);
    EXPECT_EQ(call("ide_update_content", {{"path", "s/a.zuve"}, {"content", "new"}}), std::pair(true, std::string("true")));
    // The same text a second time: the reply says whether the content changed, not whether the
    // call worked, and the file stays dirty from the first update.
    EXPECT_EQ(call("ide_update_content", {{"path", "s/a.zuve"}, {"content", "new"}}), std::pair(true, std::string("false")));
    EXPECT_EQ(call("ide_is_file_dirty", {{"path", "s/a.zuve"}}).second, "true");
    // A path that is not open answers false here, unlike the commands in the failures table below,
    // which give an error.
    EXPECT_EQ(call("ide_is_file_dirty", {{"path", "nope"}}).second, "false");
    EXPECT_EQ(call("ide_get_file_content", {{"path", "s/a.zuve"}}).second, "\"new\"");
    EXPECT_EQ(call("ide_get_stats").second,
              R"({"active_file":"s/a.zuve","dirty_file_paths":["s/a.zuve"],"dirty_files":1,"memory_usage":"optimized","performance":"ultra-fast","total_files":1})");
    EXPECT_EQ(call("ide_save_file", {{"path", "s/a.zuve"}}), std::pair(true, std::string("true")));
    EXPECT_EQ(EnvScope::read_file(home.workspace() / "s/a.zuve"), "new");
    // The first save cleared the dirty mark, so nothing is left to write: false, but still a
    // success.
    EXPECT_EQ(call("ide_save_file", {{"path", "s/a.zuve"}}), std::pair(true, std::string("false")));
    EXPECT_EQ(call("ide_save_all").second, "[]");
    EXPECT_EQ(call("ide_close_file", {{"path", "s/a.zuve"}}).second, "true");
    EXPECT_EQ(call("ide_close_file", {{"path", "s/a.zuve"}}).second, "false");
    EXPECT_EQ(call("ide_get_active_file").second, "null");
    EXPECT_EQ(call("ide_get_open_files").second, "[]");
    EXPECT_EQ(call("ide_get_stats").second,
              R"({"active_file":null,"dirty_file_paths":[],"dirty_files":0,"memory_usage":"optimized","performance":"ultra-fast","total_files":0})");

    const std::vector<std::pair<std::pair<std::string, json>, std::string>> failures = {
        {{"ide_open_file", {{"relativePath", "s/none"}}},
         "Failed to open file s/none: File system error: Failed to read file: No such file or directory (os error 2)"},
        {{"ide_update_content", {{"path", "x"}, {"content", ""}}}, "Failed to update content for x: File not found: x"},
        {{"ide_save_file", {{"path", "x"}}}, "Failed to save file x: File not found: x"},
        {{"ide_set_active_file", {{"path", "x"}}}, "Failed to set active file x: File not found: x"},
        {{"ide_get_file_content", {{"path", "x"}}}, "Failed to get content for x: File not found: x"},
    };
    // An error travels as a JSON string too, so the expected words are dumped with their quotes
    // before the comparison.
    for (const auto& [c, text] : failures) EXPECT_EQ(call(c.first, c.second), std::pair(false, json(text).dump())) << c.first;
}

TEST_F(IdeCommands, BulkOperationsGoOnPastAFailure) {
    auto r = call("ide_bulk_operations", {{"operations", json::array({
                                                             {{"type", "OpenFile"}, {"path", "s/b.zuve"}},
                                                             {{"type", "UpdateContent"}, {"path", "s/x"}, {"content", "c"}},
                                                             {{"type", "UpdateContent"}, {"path", "s/b.zuve"}, {"content", "c"}},
                                                             {{"type", "SaveFile"}, {"path", "s/b.zuve"}},
                                                             {{"type", "CloseFile"}, {"path", "s/b.zuve"}},
                                                         })}});
    ASSERT_TRUE(r.first) << r.second;
    const json out = json::parse(r.second);
    // One result for each operation, in the order given, so index 1 is the failed update of a file
    // that was not opened.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0]["type"], "FileOpened");
    EXPECT_EQ(out[0]["file"]["content"], "b.zuve");
    EXPECT_EQ(nlohmann::ordered_json::parse(r.second)[1].dump(),
              R"x({"type":"Error","operation":"UpdateContent(s/x)","message":"File not found: s/x"})x");
    EXPECT_EQ(out[2], (json{{"type", "ContentUpdated"}, {"path", "s/b.zuve"}, {"changed", true}}));
    EXPECT_EQ(out[3], (json{{"type", "FileSaved"}, {"path", "s/b.zuve"}, {"was_saved", true}}));
    EXPECT_EQ(out[4], (json{{"type", "FileClosed"}, {"path", "s/b.zuve"}, {"was_open", true}}));

    // One unreadable element: nothing runs.
    auto bad = call("ide_bulk_operations", {{"operations", json::array({{{"type", "OpenFile"}, {"path", "s/a.zuve"}},
                                                                        {{"type", "Rename"}, {"path", "s/a.zuve"}}})}});
    EXPECT_FALSE(bad.first);
    // The first element is a valid OpenFile, and the run above closed its own tab, so a count of
    // zero shows that the whole list is read before its first operation runs.
    EXPECT_EQ(ide_manager().open_count(), 0u);
}

TEST_F(IdeCommands, TabsWrapAround) {
    EXPECT_EQ(call("ide_switch_to_next_tab").second, "null");
    for (const char* f : {"s/a.zuve", "s/b.zuve", "s/c.zuve"}) ASSERT_TRUE(call("ide_open_file", {{"relativePath", f}}).first);
    // The order is taken from the manager instead of assumed; the expectations below are positions
    // in it.
    const auto tabs = ide_manager().tab_list();
    ASSERT_EQ(tabs.size(), 3u);
    ASSERT_TRUE(call("ide_set_active_file", {{"path", tabs[2]}}).first);
    // From the last tab, index 2, next goes to 0; previous then goes back from 0 to 2 and on to 1.
    EXPECT_EQ(call("ide_switch_to_next_tab").second, json(tabs[0]).dump());
    EXPECT_EQ(call("ide_switch_to_previous_tab").second, json(tabs[2]).dump());
    EXPECT_EQ(call("ide_switch_to_previous_tab").second, json(tabs[1]).dump());
    EXPECT_EQ(json::parse(call("ide_get_active_file").second)["path"], tabs[1]);
    EXPECT_EQ(call("ide_get_dirty_files").second, "[]");
    const json open = json::parse(call("ide_get_open_files").second);
    ASSERT_EQ(open.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(open[i]["path"], tabs[i]);
}

}  // namespace
}  // namespace zz::ide

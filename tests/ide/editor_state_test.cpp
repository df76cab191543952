// The editor state over a real workspace in a private HOME: opening,
// editing, closing, saving, the large-file copy, and the races between an
// open and an edit, and between a save and an edit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "data/paths/workspace.hpp"
#include "ide/mod.hpp"
#include "support/env_scope.hpp"

namespace zz::ide {
namespace {
namespace fs = std::filesystem;
using zz::testing::EnvScope;
using zz::testing::TempHome;

struct EditorState : ::testing::Test {
    void SetUp() override {
        ws = home.workspace();
        EnvScope::write_file(ws / "strategies/a.zuve", "alpha");
        EnvScope::write_file(ws / "strategies/b.zuve", "beta");
        EnvScope::write_file(ws / "strategies/c.json", "{}");
    }
    TempHome home;
    fs::path ws;
    IDEManager m;
};

TEST(DetectLanguage, ByExtension) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Alpha.ZUVE", "tradingdsl"}, {"build.tbc", "tradingdsl"}, {"x.tdc", "tradingdsl"}, {"a.b.yml", "yaml"},
        {"c.yaml", "yaml"},           {"d.json", "json"},          {"e.toml", "toml"},      {"R.md", "markdown"},
        {".zuve", "plaintext"},       {"notes.txt", "plaintext"},  {"x.", "plaintext"},     {"..", "plaintext"},
        {"Makefile", "plaintext"},    {"untitled", "plaintext"},
    };
    for (const auto& [name, lang] : cases) EXPECT_EQ(detect_language(name), lang) << name;
}

TEST_F(EditorState, OpenEditCloseAndActivate) {
    auto a = m.open_file("strategies/a.zuve");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->name, "a.zuve");
    EXPECT_EQ(a->content, "alpha");
    EXPECT_EQ(a->language, "tradingdsl");
    EXPECT_EQ(a->size, 5u);
    EXPECT_FALSE(a->is_dirty);
    ASSERT_TRUE(m.open_file("strategies/b.zuve"));
    EXPECT_EQ(m.active_file()->path, "strategies/b.zuve");

    // A second open answers the unsaved text without reading the disk and
    // leaves the active file alone.
    EXPECT_EQ(m.update_content("strategies/a.zuve", "changed"), IDEResult<bool>(true));
    EXPECT_EQ(m.update_content("strategies/a.zuve", "changed"), IDEResult<bool>(false));
    fs::remove(ws / "strategies/a.zuve");
    auto again = m.open_file("strategies/a.zuve");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->content, "changed");
    EXPECT_TRUE(again->is_dirty);
    EXPECT_EQ(m.active_file()->path, "strategies/b.zuve");
    // Paths are not normalised: "./a" is another tab.
    auto dotted = m.open_file("./strategies/b.zuve");
    ASSERT_TRUE(dotted);
    EXPECT_EQ(m.tab_list().size(), 3u);

    auto missing = m.open_file("strategies/none.zuve");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "File system error: Failed to read file: No such file or directory (os error 2)");
    EXPECT_EQ(m.update_content("strategies/none.zuve", "x").error().text(), "File not found: strategies/none.zuve");
    EXPECT_FALSE(m.set_active_file("strategies/none.zuve"));

    // Closing the active file activates another open one; the last leaves none.
    ASSERT_TRUE(m.set_active_file("strategies/b.zuve"));
    EXPECT_TRUE(m.close_file("strategies/b.zuve"));
    ASSERT_TRUE(m.active_file());
    EXPECT_NE(m.active_file()->path, "strategies/b.zuve");
    EXPECT_FALSE(m.close_file("strategies/b.zuve"));
    EXPECT_TRUE(m.close_file("strategies/a.zuve"));
    EXPECT_TRUE(m.close_file("./strategies/b.zuve"));
    EXPECT_FALSE(m.active_file());
    EXPECT_EQ(m.open_count(), 0u);
}

// The tabs keep the order the files were opened in (the next start reopens
// them in this order), whatever the paths hash to; closing one keeps the rest
// in order and the neighbours follow it.
TEST_F(EditorState, TabsInOpeningOrder) {
    std::vector<std::string> opened;
    for (int i = 0; i < 12; ++i) {
        const std::string path = "strategies/t" + std::to_string((i * 7) % 12) + ".zuve";
        EnvScope::write_file(ws / path, "x");
        ASSERT_TRUE(m.open_file(path));
        opened.push_back(path);
    }
    ASSERT_TRUE(m.open_file(opened[3]));  // already open: stays where it was
    EXPECT_EQ(m.tab_list(), opened);
    std::vector<std::string> listed;
    for (const auto& f : m.open_files_in_order()) listed.push_back(f.path);
    EXPECT_EQ(listed, opened);

    ASSERT_TRUE(m.close_file(opened[5]));
    opened.erase(opened.begin() + 5);
    EXPECT_EQ(m.tab_list(), opened);
    ASSERT_TRUE(m.set_active_file(opened[4]));
    EXPECT_EQ(m.neighbour_tab(true), opened[5]);
    EXPECT_EQ(m.neighbour_tab(false), opened[3]);
    ASSERT_TRUE(m.set_active_file(opened.back()));
    EXPECT_EQ(m.neighbour_tab(true), opened.front());
    // Closing the active file activates the first tab.
    ASSERT_TRUE(m.close_file(opened.back()));
    EXPECT_EQ(m.active_file()->path, opened.front());
}

TEST_F(EditorState, NamesOfPaths) {
    EnvScope::write_file(ws / "top.md", "t");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"top.md", "top.md"}, {"./strategies/./a.zuve", "a.zuve"}, {"strategies/", "untitled"},
        {"strategies/c.json/", "c.json"}};
    for (const auto& [path, name] : cases) {
        auto f = m.open_file(path);
        if (name == "untitled") {
            // A folder cannot be opened; the name rule applies to what can.
            EXPECT_FALSE(f) << path;
            continue;
        }
        ASSERT_TRUE(f) << path << ": " << f.error().text();
        EXPECT_EQ(f->name, name) << path;
    }
}

TEST_F(EditorState, SecondCopyOnlyAboveTheLimit) {
    const std::string exact(kLargeFileBytes, 'a');
    EnvScope::write_file(ws / "projects/big.txt", exact);
    ASSERT_TRUE(m.open_file("projects/big.txt"));
    EXPECT_FALSE(m.keeps_large_copy("projects/big.txt"));
    ASSERT_TRUE(m.update_content("projects/big.txt", exact + "b"));
    EXPECT_TRUE(m.keeps_large_copy("projects/big.txt"));
    EXPECT_EQ(m.file_content("projects/big.txt")->size(), kLargeFileBytes + 1);
    ASSERT_TRUE(m.update_content("projects/big.txt", exact));
    EXPECT_FALSE(m.keeps_large_copy("projects/big.txt"));
    ASSERT_TRUE(m.update_content("projects/big.txt", exact + "c"));
    m.close_file("projects/big.txt");
    EXPECT_FALSE(m.keeps_large_copy("projects/big.txt"));
    EXPECT_FALSE(m.file_content("projects/big.txt"));
}

TEST_F(EditorState, Saves) {
    ASSERT_TRUE(m.open_file("strategies/a.zuve"));
    ASSERT_TRUE(m.open_file("strategies/b.zuve"));
    EXPECT_EQ(m.save_file("strategies/a.zuve"), IDEResult<bool>(false));  // clean: nothing written
    EXPECT_EQ(m.save_file("x").error().text(), "File not found: x");
    ASSERT_TRUE(m.update_content("strategies/a.zuve", "A2"));
    EXPECT_EQ(m.save_file("strategies/a.zuve"), IDEResult<bool>(true));
    EXPECT_EQ(EnvScope::read_file(ws / "strategies/a.zuve"), "A2");
    EXPECT_FALSE(m.is_dirty("strategies/a.zuve"));

    // One file that cannot be written does not stop the others and stays dirty.
    ASSERT_TRUE(m.update_content("strategies/a.zuve", "A3"));
    ASSERT_TRUE(m.update_content("strategies/b.zuve", "B3"));
    fs::remove_all(ws / "strategies");
    fs::create_directories(ws / "strategies");
    fs::create_directories(ws / "strategies/b.zuve");  // a folder in the file's place
    auto saved = m.save_all();
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, std::vector<std::string>{"strategies/a.zuve"});
    EXPECT_EQ(EnvScope::read_file(ws / "strategies/a.zuve"), "A3");
    EXPECT_EQ(m.get_dirty_files(), std::vector<std::string>{"strategies/b.zuve"});
}

// Two opens of one file race; the first one's caller edits at once. The
// edit must survive whichever insert comes last.
TEST_F(EditorState, EditBetweenTwoOpensIsKept) {
    for (int i = 0; i < 200; ++i) {
        const std::string edit = "edit " + std::to_string(i);
        std::thread other([&] { (void)m.open_file("strategies/a.zuve"); });
        ASSERT_TRUE(m.open_file("strategies/a.zuve"));
        ASSERT_TRUE(m.update_content("strategies/a.zuve", edit));
        other.join();
        EXPECT_EQ(m.file_content("strategies/a.zuve"), edit) << i;
        EXPECT_TRUE(m.is_dirty("strategies/a.zuve"));
        m.close_file("strategies/a.zuve");
    }
}

// An edit that lands while a save writes keeps the file dirty: a clean file
// always holds what the disk holds.
TEST_F(EditorState, EditDuringASaveStaysDirty) {
    ASSERT_TRUE(m.open_file("strategies/a.zuve"));
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(m.update_content("strategies/a.zuve", "saved " + std::to_string(i)));
        std::thread saver([&] { ASSERT_TRUE(m.save_file("strategies/a.zuve")); });
        ASSERT_TRUE(m.update_content("strategies/a.zuve", "edited " + std::to_string(i)));
        saver.join();
        const std::string disk = EnvScope::read_file(ws / "strategies/a.zuve");
        if (!m.is_dirty("strategies/a.zuve")) {
            EXPECT_EQ(disk, *m.file_content("strategies/a.zuve")) << i;
        }
    }
}

}  // namespace
}  // namespace zz::ide

// The workspace tree scan over a real folder tree: kinds, order, depth,
// links, hidden entries, odd names and times.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include "data/filesystem/scan.hpp"
#include "records/json/forms.hpp"
#include "support/env_scope.hpp"

namespace zz::filesystem {
namespace {
namespace fs = std::filesystem;
using records::FileItemType;
using records::FileTreeNode;
using zz::testing::EnvScope;

struct ScanTest : ::testing::Test {
    // Must stay above root, whose initializer calls env.root(); members are initialized in the
    // order they are declared.
    EnvScope env;
    // Not created here, so that a test can start with the workspace missing.
    fs::path root = env.root() / "ws";
};

// Lists one level only, in the order the scan gave; children are not visited.
std::vector<std::string> names(const std::vector<FileTreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

TEST(ScanKinds, ByExtension) {
    // Case does not matter and only the last extension counts, so a.tbc.txt is a plain file. A
    // name that is just a dot and letters, like .tbc, has no extension, and neither an empty
    // extension nor an unlisted one gives a special kind.
    const std::vector<std::pair<const char*, FileItemType>> cases = {
        {"A.tbc", FileItemType::TradingBytecode}, {"Model.TBC", FileItemType::TradingBytecode},
        {"b.json", FileItemType::Config},         {"notes.YML", FileItemType::Config},
        {"c.toml", FileItemType::Config},         {"d.ini", FileItemType::Config},
        {"e.yaml", FileItemType::Config},         {"x.", FileItemType::File},
        {".tbc", FileItemType::File},             {"a.zuve", FileItemType::File},
        {"README", FileItemType::File},           {"a.tbc.txt", FileItemType::File},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(item_type_of(name), kind) << name;
}

TEST_F(ScanTest, MissingWorkspaceIsMadeWithItsFolders) {
    auto r = scan_workspace(root);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"indicators", "presets", "projects", "strategies", "templates"}));
    for (const auto& n : *r) {
        EXPECT_EQ(n.item_type, FileItemType::Folder);
        // Paths are relative to the workspace, so at the top level path and name are the same.
        EXPECT_EQ(n.path, n.name);
        EXPECT_FALSE(n.size);
        EXPECT_TRUE(n.modified);
        ASSERT_TRUE(n.children);
        EXPECT_TRUE(n.children->empty());
    }
    // An unset size is written as null, while the empty child list stays [] and so still marks a
    // folder that was read.
    EXPECT_EQ(records::write_json(std::vector<FileTreeNode>{r->front()}),
              R"([{"name":"indicators","path":"indicators","item_type":"Folder","size":null,"modified":)" +
                  std::to_string(*r->front().modified) + R"(,"children":[]}])");
}

TEST_F(ScanTest, OrderLinksHiddenAndOddNames) {
    const fs::path f = root / "indicators";
    for (const char* name : {"b.json", "A.tbc", "d.TXT", "Z.txt", "a", "ab", ".env", "$RECYCLE.BIN"})
        EnvScope::write_file(f / name, "12345");
    fs::create_directories(f / "c");
    fs::create_directories(f / ".git/objects");
    EnvScope::write_file(f / ".git/objects/x.tbc", "x");
    // Points at a folder inside the tree, so following it would list the contents of c twice.
    fs::create_directory_symlink(f / "c", f / "link-to-c");
    EnvScope::write_file(f / "old.txt", "o");
    // Access and modification time, both 100 seconds before 1970. They are set after the file is
    // written, since writing would move the modification time to now.
    const timespec times[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (f / "old.txt").c_str(), times, 0), 0);
    // The bytes 0xff and 0xfe never occur in valid UTF-8, so these names cannot be passed on as
    // they are.
    EnvScope::write_file(f / "c" / "bad\xff.txt", "x");
    EnvScope::write_file(root / "top\xfe", "x");

    auto r = scan_workspace(root);
    ASSERT_TRUE(r) << r.error();
    // The default folders are absent because the workspace already existed; they are added only
    // when it has to be made.
    EXPECT_EQ(names(*r), (std::vector<std::string>{"indicators", "Unknown"}));
    EXPECT_EQ(r->back().path, "Unknown");
    const auto& entries = *r->front().children;
    // Folders come first, then the rest in byte order, which puts capitals before small letters:
    // Z.txt precedes a. The dot entries and $RECYCLE.BIN are left out.
    EXPECT_EQ(names(entries), (std::vector<std::string>{"c", "A.tbc", "Z.txt", "a", "ab", "b.json", "d.TXT",
                                                        "link-to-c", "old.txt"}));
    EXPECT_EQ(entries[1].item_type, FileItemType::TradingBytecode);
    EXPECT_EQ(entries[1].size, 5u);
    EXPECT_EQ(entries[1].path, "indicators/A.tbc");
    EXPECT_FALSE(entries[1].children);
    EXPECT_EQ(entries[5].item_type, FileItemType::Config);
    // A link is an entry of its own, never followed.
    const auto& link = entries[7];
    EXPECT_EQ(link.item_type, FileItemType::File);
    // The size of a link is the length of the target path it stores, not that of what it points
    // to.
    EXPECT_EQ(link.size, (f / "c").string().size());
    EXPECT_FALSE(link.children);
    // A time before 1970 is reported as unset, not as a negative number.
    EXPECT_FALSE(entries[8].modified);
    ASSERT_EQ(entries[0].children->size(), 1u);
    EXPECT_EQ((*entries[0].children)[0].name, "Unknown");
    // Below the top level the name still becomes "Unknown", but the path keeps its readable part
    // and puts U+FFFD, the bytes EF BF BD, in place of the bad byte.
    EXPECT_EQ((*entries[0].children)[0].path, "indicators/c/bad\xEF\xBF\xBD.txt");
}

TEST_F(ScanTest, DepthStopsBelowLevelEleven) {
    fs::path p = root;
    // Builds d1/d2/.../d12, one level more than the scan reports.
    for (int level = 1; level <= 12; ++level) p /= "d" + std::to_string(level);
    fs::create_directories(p);
    auto r = scan_workspace(root);
    ASSERT_TRUE(r) << r.error();
    // Creating the path also created the workspace, so no default folders are added and d1 is the
    // first entry.
    const FileTreeNode* node = &r->front();
    // Steps from d1 down to d11; each of the ten folders passed must hold exactly one child.
    for (int level = 1; level < 11; ++level) {
        EXPECT_EQ(node->name, "d" + std::to_string(level));
        ASSERT_EQ(node->children->size(), 1u) << level;
        node = &node->children->front();
    }
    EXPECT_EQ(node->name, "d11");
    ASSERT_TRUE(node->children);
    // d12 exists on disk, yet d11 looks like an empty folder: its list is set but has no entries,
    // and nothing marks the cut.
    EXPECT_TRUE(node->children->empty());
}

}  // namespace
}  // namespace zz::filesystem

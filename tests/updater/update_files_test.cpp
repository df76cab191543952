// The downloaded files: only the private folder is searched and cleaned, no
// link is followed and no search goes deeper than two folders.
#include <gtest/gtest.h>

#include "support/env_scope.hpp"
#include "update_fixture.hpp"

namespace zz::updater {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_text;

void write_size(const fs::path& p, std::size_t n) { write_text(p, std::string(n, 'u')); }

struct FilesBed {
    TempDir dir;
    fs::path p = dir.path() / "data" / "updates";
    Updater u{[&] {
        UpdaterSettings s;
        s.executable = dir.path() / "bin" / "zuzorir";
        s.updates_folder = p;
        s.own_version = "1.0.2";
        return s;
    }()};
    FilesBed() {
        fs::create_directories(dir.path() / "bin");
        EXPECT_TRUE(u.updates_dir());
    }
};

TEST(UpdateFiles, NamesAndSizes) {
    TempDir dir;
    struct Case {
        const char* name;
        std::size_t size;
        bool counts;
    } cases[] = {
        {"Zuzorir-2.0.0-update.exe", 5'000'000, true}, {"Zuzorir-2.0.0-update.exe", 1'000'000, false},
        {"Zuzorir-2.0.0-update.exe", 1'000'001, true}, {"ZUZORIR-SETUP.EXE", 2'000'000, true},
        {"Application.exe", 2'000'000, true},          {"my-installer.exe", 2'000'000, true},
        {"setup.exe", 2'000'000, false},               {"update.exe.part", 2'000'000, false},
        {"zuzorir.bin", 2'000'000, false},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / c.name;
        write_size(path, c.size);
        EXPECT_EQ(Updater::is_update_file(path), c.counts) << c.name << " " << c.size;
        fs::remove(path);
    }
    fs::create_directories(dir.path() / "update.exe");
    EXPECT_FALSE(Updater::is_update_file(dir.path() / "update.exe"));
    // A link to a good file is not one.
    write_size(dir.path() / "real-update.exe", 2'000'000);
    fs::create_symlink(dir.path() / "real-update.exe", dir.path() / "link-update.exe");
    EXPECT_FALSE(Updater::is_update_file(dir.path() / "link-update.exe"));
}

TEST(UpdateFiles, SearchStaysInThePrivateFolderAndTwoLevelsDeep) {
    zz::testing::EnvScope env;
    FilesBed b;
    env.set("TMPDIR", b.dir.path().string());
    // Planted in the shared temporary folder: never found.
    write_size(b.dir.path() / "Zuzorir-9.9.9-update.exe", 5'000'000);
    EXPECT_EQ(b.u.find_downloaded_update().error(), "No downloaded update file found");
    EXPECT_EQ(b.u.find_update_file_in(b.dir.path()).error(), fmt::format("No update file found in: {}", b.dir.path().string()));

    write_size(b.p / "a" / "b" / "c" / "deep-update.exe", 2'000'000);
    fs::create_directories(b.p / "linked");
    fs::create_symlink(b.dir.path(), b.p / "linked" / "tmp");
    EXPECT_FALSE(b.u.find_downloaded_update());
    write_size(b.p / "a" / "b" / "two-update.exe", 2'000'000);
    EXPECT_EQ(b.u.find_downloaded_update().value(), b.p / "a" / "b" / "two-update.exe");
    EXPECT_EQ(b.u.find_update_file_in(b.p / "missing").error(),
              fmt::format("Directory does not exist: {}", (b.p / "missing").string()));

    // The recorded file comes first, but only inside the private folder.
    write_size(b.p / "Zuzorir-2.0.0-update.exe", 10);
    ASSERT_TRUE(b.u.record().record_download(b.p / "Zuzorir-2.0.0-update.exe", "2.0.0"));
    EXPECT_EQ(b.u.find_downloaded_update().value(), b.p / "Zuzorir-2.0.0-update.exe");
    ASSERT_TRUE(b.u.record().record_download(b.dir.path() / "Zuzorir-9.9.9-update.exe", "9.9.9"));
    EXPECT_EQ(b.u.find_downloaded_update().value(), b.p / "a" / "b" / "two-update.exe");
}

TEST(UpdateFiles, VersionFolders) {
    FilesBed b;
    for (const char* folder : {"Zuzorir-updater-1.9.0", "Zuzorir-Updater-2.0.0", "zuzorir-updater-2.0.0"})
        write_size(b.p / folder / "Zuzorir-update.exe", 2'000'000);
    EXPECT_EQ(b.u.find_updater_cache_file("2.0.0"), b.p / "zuzorir-updater-2.0.0" / "Zuzorir-update.exe");
    EXPECT_FALSE(b.u.find_updater_cache_file("3.0.0"));
    EXPECT_FALSE(b.u.find_updater_cache_file(""));
}

TEST(UpdateFiles, RemovalAndCleanUp) {
    zz::testing::EnvScope env;
    FilesBed b;
    env.set("TMPDIR", b.dir.path().string());
    write_size(b.p / "updates-2" / "x-update.exe", 2'000'000);
    write_text(b.p / "updates-2" / "x-update.exe.minisig", "sig");
    ASSERT_TRUE(b.u.delete_update_files(b.p / "updates-2" / "x-update.exe"));
    EXPECT_FALSE(fs::exists(b.p / "updates-2"));
    // Not there: the empty parent is still tidied.
    fs::create_directories(b.p / "temp-1");
    ASSERT_TRUE(b.u.delete_update_files(b.p / "temp-1" / "gone-update.exe"));
    EXPECT_FALSE(fs::exists(b.p / "temp-1"));
    // Outside the private folder nothing is touched.
    write_size(b.dir.path() / "Zuzorir-9.9.9-update.exe", 5'000'000);
    ASSERT_TRUE(b.u.delete_update_files(b.dir.path() / "Zuzorir-9.9.9-update.exe"));
    EXPECT_TRUE(fs::exists(b.dir.path() / "Zuzorir-9.9.9-update.exe"));

    write_size(b.p / "Zuzorir-2.0.0-update.exe", 5'000'000);
    write_text(b.p / "Zuzorir-2.0.0-update.exe.minisig", "sig");
    write_size(b.p / "Zuzorir-1.0.0-update.exe", 1'000'000);
    write_size(b.p / "zuzorir-updater-2.0.0" / "Zuzorir-update.exe", 5'000'000);
    write_size(b.p / "zuzorir-updater-2.0.0" / "deeper" / "Zuzorir-update.exe", 5'000'000);
    b.u.cleanup_downloaded_updates();
    EXPECT_FALSE(fs::exists(b.p / "Zuzorir-2.0.0-update.exe"));
    EXPECT_FALSE(fs::exists(b.p / "Zuzorir-2.0.0-update.exe.minisig"));
    EXPECT_TRUE(fs::exists(b.p / "Zuzorir-1.0.0-update.exe"));
    EXPECT_FALSE(fs::exists(b.p / "zuzorir-updater-2.0.0" / "Zuzorir-update.exe"));
    EXPECT_TRUE(fs::exists(b.p / "zuzorir-updater-2.0.0" / "deeper" / "Zuzorir-update.exe"));
    EXPECT_TRUE(fs::exists(b.dir.path() / "Zuzorir-9.9.9-update.exe"));
}

TEST(UpdateFiles, PrivateFolderIsRefusedWhenLinkedOrOpen) {
    TempDir dir;
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directories(dir.path() / "data");
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "data" / "updates");
    UpdaterSettings s;
    s.updates_folder = dir.path() / "data" / "updates";
    Updater linked(s);
    EXPECT_FALSE(linked.updates_dir());

    s.updates_folder = dir.path() / "open";
    fs::create_directories(s.updates_folder);
    fs::permissions(s.updates_folder, fs::perms::all);
    Updater open(s);
    ASSERT_TRUE(open.updates_dir());
    EXPECT_EQ(fs::status(s.updates_folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace zz::updater

/*
 * Checks how a provider and account become a cache folder name, and how the storage paths follow
 * from that name, the environment and the account pair shared by all threads. The key table takes
 * both values as arguments and so needs no setup. The other tests go through the shared pair, so
 * the fixture sets it to zuzorir with an empty account before and after each one. Paths are only
 * compared as values here; no cache file is written.
 */
#include "storage/storage_folders.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "data/paths/user_dirs.hpp"

#include "support/env_scope.hpp"

namespace zz::storage {
namespace {
namespace fs = std::filesystem;
using zz::testing::EnvScope;

TEST(AccountFolderKey, Table) {
    struct Case {
        const char* provider;
        const char* account;
        const char* key;
    };
    // The account part follows the provider: mt5 keeps hyphens, so `12-34 56` gives `12-3456`,
    // while ctrader drops them, so `1-2` gives `12`. With nothing left of the account, mt5 stands
    // alone and ctrader is doubled. `ΣΑΣ` must end in the final sigma, so lower-casing has to look
    // at a letter's place in the word.
    const Case cases[] = {
        {"MT5", "12-34 56", "mt5/12-3456"},
        {"mt5", "", "mt5"},
        {"mt5", " .,/", "mt5"},
        {"Mt5", "AbC-9", "mt5/abc-9"},
        {"mt5", "Über٣", "mt5/über٣"},       // Unicode letters and digits kept, lower-cased
        {"mt5", "../../etc", "mt5/etc"},
        {"cTrader", "Ab C1", "ctrader/abc1"},
        {"ctrader", "1-2", "ctrader/12"},
        {"CTRADER", "---", "ctrader/ctrader"},
        {"ctrader", "", "ctrader/ctrader"},
        {"ctrader", "ΣΑΣ", "ctrader/σας"},
        {"Vizovud", "999", "zuzorir"},
        {"VIZOVUD", "", "zuzorir"},
        {"zuzorir", "1", "zuzorir"},
        {"Binance", "123", "Binance"},        // case kept, account ignored
        {"mt5/50123-Srv", "50123", "mt5/50123-Srv"},  // the EA connection's two-level name
        // Provider ids that would leave the cache folder are reduced to plain names.
        {"..", "", "_"},
        {"../../x", "", "x"},
        {"/etc/passwd", "", "etc/passwd"},
        {"a/./b//c/..", "", "a/b/c"},
        {"", "", "_"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure, since all rows share one expectation line.
        SCOPED_TRACE(std::string(c.provider) + " / " + c.account);
        EXPECT_EQ(account_storage_folder(c.provider, c.account), c.key);
    }
}

class StorageFoldersTest : public ::testing::Test {
protected:
    void SetUp() override { set_storage_account("zuzorir", ""); }
    void TearDown() override { set_storage_account("zuzorir", ""); }
    EnvScope env;
};

TEST_F(StorageFoldersTest, FreshValuesAndPairedSetters) {
    EXPECT_EQ(get_storage_broker(), "zuzorir");
    EXPECT_EQ(get_storage_account_id(), "");
    set_storage_account("mt5", "50123");
    EXPECT_EQ(get_storage_account(), (StorageAccount{"mt5", "50123"}));
    // A stop clears the account and keeps the broker.
    set_storage_account_id("");
    EXPECT_EQ(get_storage_account(), (StorageAccount{"mt5", ""}));
    EXPECT_EQ(history_folder(), env.home() / "Documents/Zuzorir/cache/mt5/History");
    // Only the broker changes; the account is still empty from the stop above, hence the doubled
    // ctrader folder.
    set_storage_broker("ctrader");
    EXPECT_EQ(history_folder(), env.home() / "Documents/Zuzorir/cache/ctrader/ctrader/History");
}

// The writer flips between two full pairs while this thread reads. The fixture's zuzorir pair is
// accepted too, as a read may come before the first write; a mix such as mt5 with 222 fails.
TEST_F(StorageFoldersTest, PairIsNeverSeenHalfWritten) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            set_storage_account("mt5", "111");
            set_storage_account("ctrader", "222");
        }
        stop = true;
    });
    while (!stop) {
        auto a = get_storage_account();
        ASSERT_TRUE((a == StorageAccount{"zuzorir", ""}) || (a == StorageAccount{"mt5", "111"}) ||
                    (a == StorageAccount{"ctrader", "222"}))
            << a.broker << " " << a.account_id;
    }
    writer.join();
}

TEST_F(StorageFoldersTest, PathFallbacks) {
    // No user-dirs file: config is relative, History under the home Documents folder.
    EXPECT_EQ(config_folder("mt5", "7"), fs::path("Zuzorir/cache/mt5/7/config"));
    EXPECT_EQ(symbol_config_file_path("Binance", "x"), fs::path("Zuzorir/cache/Binance/config/symbolconfig.json"));
    EXPECT_EQ(history_folder(), env.home() / "Documents/Zuzorir/cache/zuzorir/History");
    EXPECT_EQ(symbol_cache_file_path(), env.home() / ".local/share/Diravore/Zuzorir/cache/zuzorir/symbol_cache.json");

    // The calls above ran without this file, so the same config call now giving a path under Docs
    // shows that the earlier miss was not remembered.
    env.write_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    EXPECT_EQ(config_folder("mt5", "7"), env.home() / "Docs/Zuzorir/cache/mt5/7/config");
    EXPECT_EQ(history_folder(), env.home() / "Docs/Zuzorir/cache/zuzorir/History");

    env.set("XDG_DATA_HOME", "relative");  // ignored
    EXPECT_EQ(symbol_cache_file_path(), env.home() / ".local/share/Diravore/Zuzorir/cache/zuzorir/symbol_cache.json");
    env.set("XDG_DATA_HOME", "/d");
    set_storage_account("ctrader", "4711");
    EXPECT_EQ(symbol_cache_file_path(), fs::path("/d/Diravore/Zuzorir/cache/ctrader/4711/symbol_cache.json"));
}

using zz::testing::no_account_home;

TEST_F(StorageFoldersTest, NoHomeAtAllGivesWorkingFolderPaths) {
    env.unset("HOME");
    // The home folder can also come from the account lookup, so unsetting HOME alone would not
    // reach this case.
    data::set_account_home_lookup_for_tests(no_account_home);
    EXPECT_EQ(history_folder(), fs::path("Zuzorir/cache/zuzorir/History"));
    EXPECT_EQ(symbol_cache_file_path(), fs::path("cache/zuzorir/symbol_cache.json"));
    EXPECT_EQ(config_folder("zuzorir", ""), fs::path("Zuzorir/cache/zuzorir/config"));
    // EnvScope does not put this hook back, so it is cleared before the next test.
    data::set_account_home_lookup_for_tests(nullptr);
}

}  // namespace
}  // namespace zz::storage

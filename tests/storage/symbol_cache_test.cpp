/*
 * Checks the symbol cache from its parsing and file handling up to the commands that expose it. A
 * JSON argument becomes a map of records, a save writes that map to the current account's file,
 * and a load reads it back, giving an empty map when the file is missing or unreadable. The file's
 * place depends on the shared account pair and the environment, so the fixture resets the pair and
 * holds a private folder tree. Failures are checked by their exact wording where callers see it.
 */
#include "storage/symbol_cache.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "data/paths/user_dirs.hpp"
#include "support/env_scope.hpp"
#include "records/json/json.hpp"
#include "storage/storage_commands.hpp"
#include "storage/storage_folders.hpp"
#include "commands/invoke_helpers.hpp"

namespace zz::storage {
namespace {
namespace fs = std::filesystem;
using zz::testing::EnvScope;

// A complete record that the tests alter by text search. They rely on its spelling and on
// `timestamp` being the last field, so a change here must keep both.
const char* kRecord =
    R"({"symbol":"EURUSD","symbol_type":"forex","decimals":5,"tick_size":1,"bid":1.1,"ask":1.2,)"
    R"("last":1.15,"change":0.1,"volume":10,"high24h":1.3,"low24h":1.0,"timestamp":1700000000000})";

class SymbolCacheTest : public ::testing::Test {
protected:
    void SetUp() override { set_storage_account("zuzorir", ""); }
    void TearDown() override { set_storage_account("zuzorir", ""); }
    // Spelled out rather than asked of the storage code, so a moved file fails the tests. It holds
    // only for the zuzorir account with XDG_DATA_HOME unset.
    fs::path file() const { return env.home() / ".local/share/Diravore/Zuzorir/cache/zuzorir/symbol_cache.json"; }
    EnvScope env;
};

TEST_F(SymbolCacheTest, EmptyAndMissing) {
    EXPECT_TRUE(load_symbol_cache().empty());
    EXPECT_EQ(load_symbol_cache_json(), "{}");
    ASSERT_TRUE(save_symbol_cache({}).has_value());
    // Saving an empty cache still creates a file, which tells this load apart from the
    // missing-file one above.
    EXPECT_EQ(EnvScope::read_file(file()), "{}");
    EXPECT_TRUE(load_symbol_cache().empty());
}

TEST_F(SymbolCacheTest, SaveAndLoad) {
    auto cache = read_symbol_cache_arg(nlohmann::json::parse(std::string(R"({"k":)") + kRecord + "}"));
    ASSERT_TRUE(cache.has_value()) << cache.error();
    EXPECT_EQ(cache->at("k").tick_size, 1.0);  // an integer JSON number is a float
    ASSERT_TRUE(save_symbol_cache(*cache).has_value());
    const std::string text = EnvScope::read_file(file());
    // Both ends of the text are pinned: two-space indent, `symbol` first, `timestamp` last and
    // written as an integer, and no newline after the closing brace.
    EXPECT_TRUE(text.starts_with("{\n  \"k\": {\n    \"symbol\": \"EURUSD\",\n")) << text;
    EXPECT_TRUE(text.ends_with("\n    \"timestamp\": 1700000000000\n  }\n}")) << text;
    auto back = load_symbol_cache();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.at("k").decimals, 5);
    EXPECT_EQ(back.at("k").bid, 1.1);

    // The cache follows the account.
    set_storage_account("ctrader", "4711");
    EXPECT_TRUE(load_symbol_cache().empty());
}

TEST_F(SymbolCacheTest, BadFilesLoadEmpty) {
    std::string extra = kRecord;
    // Position 1 is just after the opening brace, so the inserted text brings its own trailing
    // comma.
    extra.insert(1, "\"extra\":[1],");
    EnvScope::write_file(file(), std::string("{\"k\":") + extra + "}");
    EXPECT_EQ(load_symbol_cache().size(), 1u);  // extra key dropped

    std::string no_timestamp = kRecord;
    // Cuts from the comma before `timestamp` to the end, closing brace included, which is why a
    // brace is added back.
    no_timestamp.erase(no_timestamp.find(",\"timestamp\""), std::string::npos);
    no_timestamp += "}";
    // In turn: a missing field, text after the JSON, a good record beside an empty one, a cut-off
    // file and a byte that is not UTF-8. The third shows that one bad record rejects the whole
    // file, not just itself.
    const std::string bad[] = {
        std::string("{\"k\":") + no_timestamp + "}",
        std::string("{\"k\":") + kRecord + "} x",
        std::string("{\"k\":") + kRecord + ",\"j\":{}}",
        "[",
        "\xFF",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EnvScope::write_file(file(), text);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(load_symbol_cache().empty());
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Moved aside whole and reported, so no save replaces it.
        EXPECT_FALSE(fs::exists(file()));
        // The name's ending after `.bad-` is not known beforehand, so the folder is searched for
        // it.
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(file().parent_path()))
            if (e.path().filename().string().starts_with("symbol_cache.json.bad-")) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(EnvScope::read_file(kept[0]), text);
        EXPECT_NE(err.find("Symbol cache " + file().string() + " cannot be read ("), std::string::npos) << err;
        EXPECT_NE(err.find("kept as " + kept[0].string()), std::string::npos) << err;
        // The next round expects exactly one kept file, so this one must go first.
        fs::remove(kept[0]);
    }
}

// What the saves of a killed run left beside the cache goes when it is read.
TEST_F(SymbolCacheTest, TemporariesOfAKilledRunAreRemoved) {
    ASSERT_TRUE(save_symbol_cache({}).has_value());
    // The content is cut-off JSON under a temporary name beside the real cache. Loading must
    // delete it and leave the cache file itself in place.
    const fs::path stale = file().string() + ".tmp-999999999-0123456789abcdef";
    EnvScope::write_file(stale, "{\"k\":");
    EXPECT_TRUE(load_symbol_cache().empty());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(file()));
}

TEST_F(SymbolCacheTest, ArgumentErrors) {
    std::string r256 = kRecord;
    // The 12 characters replaced are `"decimals":5` in full. The new value, 256, is one more than
    // an unsigned byte can hold and must be refused; the other two variants show that a timestamp
    // has to be whole and not negative.
    r256.replace(r256.find("\"decimals\":5"), 12, "\"decimals\":256");
    std::string negative = kRecord;
    negative.replace(negative.find("1700000000000"), 13, "-1");
    std::string fraction = kRecord;
    fraction.replace(fraction.find("1700000000000"), 13, "1.5");
    for (const auto& record : {r256, negative, fraction}) {
        SCOPED_TRACE(record);
        EXPECT_FALSE(read_symbol_cache_arg(nlohmann::json::parse("{\"k\":" + record + "}")).has_value());
    }
    EXPECT_TRUE(read_symbol_cache_arg(nlohmann::json::parse("{\"k\":{}}")).error().starts_with("missing field `symbol`"));
}

using zz::testing::no_account_home;

TEST_F(SymbolCacheTest, FoldersAndFailures) {
    env.unset("HOME");
    data::set_account_home_lookup_for_tests(no_account_home);
    // With no home folder the path is relative, so the file lands in the working folder, which
    // EnvScope has made private.
    ASSERT_TRUE(save_symbol_cache({}).has_value());
    EXPECT_TRUE(fs::exists(env.cwd() / "cache/zuzorir/symbol_cache.json"));
    data::set_account_home_lookup_for_tests(nullptr);

    // The data folder is pointed at a plain file, so no folder can be made below it. HOME is still
    // unset, but an absolute XDG_DATA_HOME is enough to settle the path.
    env.set("XDG_DATA_HOME", (env.root() / "blocker").string());
    EnvScope::write_file(env.root() / "blocker", "file");
    auto saved = save_symbol_cache({});
    ASSERT_FALSE(saved.has_value());
    // Error 20 is ENOTDIR on Linux, and the expected text carries both the system's wording and
    // the number.
    EXPECT_EQ(saved.error(), "Failed to write symbol cache: Not a directory (os error 20)");
}

// Six threads save 20 times each to the same file, odd ones a cache of one record and even ones a
// cache of two. Either may win, but the file must be one of them whole: a garbled file would load
// as empty, and a blend of both could hold three records.
TEST_F(SymbolCacheTest, ConcurrentSavesNeverMix) {
    auto one = read_symbol_cache_arg(nlohmann::json::parse(std::string(R"({"a":)") + kRecord + "}")).value();
    auto two = read_symbol_cache_arg(
                   nlohmann::json::parse(std::string(R"({"b":)") + kRecord + R"(,"c":)" + kRecord + "}"))
                   .value();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // `t` is copied because the loop changes it while the thread runs; the two caches are only
        // read and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_symbol_cache(t % 2 ? one : two).has_value());
        });
    }
    for (auto& th : threads) th.join();
    auto back = load_symbol_cache();
    EXPECT_TRUE(back.size() == 1 || back.size() == 2);
}

}  // namespace
}  // namespace zz::storage

namespace zz::storage {
namespace {

// Runs without the fixture, so the account is whatever the process holds; the load is empty all
// the same because the new EnvScope has no cache file for any account.
TEST(SymbolCacheCommands, LoadEmptyAndBadRecordRefused) {
    zz::testing::EnvScope env;
    commands::Dispatcher d;
    ASSERT_TRUE(register_storage_commands(d));
    auto r = commands::test_support::call(d, "load_symbol_cache");
    ASSERT_TRUE(r && r->ok) << r->json;
    EXPECT_EQ(r->json, "{}");
    // The record has a wrong type in `symbol` and lacks every other field; the type error is the
    // one reported.
    r = commands::test_support::call(d, "save_symbol_cache", nlohmann::json{{"cache", {{"EURUSD", {{"symbol", 5}}}}}});
    // A refused argument still yields a reply, with `ok` false and the error as its content.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(commands::test_support::err_text(*r),
              "invalid args `cache` for command `save_symbol_cache`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace zz::storage

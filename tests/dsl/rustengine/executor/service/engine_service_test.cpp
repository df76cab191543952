/*
 * Checks the gate that orders readers and writers, the step from a module reference to a file, the
 * cache of modules and the list of available indicators. The gate test collects the posted bodies
 * and runs them by hand, so their order is fixed without threads. The reference and listing tests
 * work on real files below the home folder that EnvScope gives, and cover a root that could not be
 * found as well.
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
#include "service_test_files.hpp"
#include "support/env_scope.hpp"

namespace zz::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using service_test::write_text;

// --- Gate ---------------------------------------------------------------------

TEST(ServiceGate, ReadersShareAWriterWaitsAloneAndLaterReadersQueueBehindIt) {
    // Takes the place of an executor: the gate posts a body here once it may run, and nothing runs
    // until the test calls it. Its size therefore tells how many bodies have been let in.
    std::vector<std::function<void()>> ready;
    auto gate = ServiceGate::create([&](std::function<void()> f) { ready.push_back(std::move(f)); });
    std::vector<std::string> ran;
    std::vector<ServiceGate::Pass> held;
    // Makes a body that notes its name and keeps its pass. Access lasts as long as the pass, not
    // the call, so the test ends a reader or writer by dropping its entry from held.
    auto body = [&](std::string name) {
        return [&, name](ServiceGate::Pass p) {
            ran.push_back(name);
            held.push_back(std::move(p));
        };
    };
    gate->read(body("r1"));
    gate->read(body("r2"));
    gate->write(body("w"));
    gate->read(body("r3"));  // arrives while the writer waits
    // Both readers were let in. The writer waits for them, and r3 waits behind the writer although
    // only readers hold the gate, so a stream of readers cannot starve a writer.
    ASSERT_EQ(ready.size(), 2u);
    // The bodies only add to ran and held, so ready does not change under this loop. Dropping a
    // pass inside a body could post another one and invalidate the iteration.
    for (auto& f : ready) f();
    ready.clear();
    held.pop_back();
    EXPECT_TRUE(ready.empty()) << "the writer waits for the second reader";
    held.clear();
    // Exactly one body was posted when the last reader left: the writer. Two would mean that r3
    // was let in beside it.
    ASSERT_EQ(ready.size(), 1u);
    ready.front()();
    ready.clear();
    EXPECT_TRUE(ready.empty()) << "the later reader waits for the writer";
    held.clear();
    ASSERT_EQ(ready.size(), 1u);
    ready.front()();
    EXPECT_EQ(ran, (std::vector<std::string>{"r1", "r2", "w", "r3"}));
    held.clear();
}

// --- References -------------------------------------------------------------------

TEST(ModuleReference, ResolvesInsideTheProductFolderOnly) {
    testing::EnvScope env;
    const fs::path docs = env.home() / "Documents";
    const fs::path root = docs / "Zuzorir" / "trading";
    write_text(root / "strategies" / "A.tbc", "a");
    write_text(root / "B", "b");
    write_text(docs / "Zuzorir" / "shared" / "C.tbc", "c");
    write_text(env.home() / "elsewhere" / "D.tbc", "d");
    fs::create_symlink(env.home() / "elsewhere" / "D.tbc", root / "link.tbc");

    // The rows with ".." are refused even where the target exists: ../shared/C would reach
    // shared/C.tbc, which the Documents/ and absolute forms may name, and
    // strategies/../strategies/A never leaves the root.
    struct Case {
        std::string reference;
        std::string file_or_native;  // expected file (relative to docs) or "native::ID"
        std::string error;
    } cases[] = {
        {"native::RSI", "native::RSI", ""},
        {"builtin::RSI", "native::RSI", ""},
        {"builtin:\\MACD", "native::MACD", ""},
        {"  strategies/A  ", "Zuzorir/trading/strategies/A.tbc", ""},
        {"strategies/A.tbc", "Zuzorir/trading/strategies/A.tbc", ""},
        {"B", "Zuzorir/trading/B", ""},
        {"Documents/Zuzorir/shared/C", "Zuzorir/shared/C.tbc", ""},
        {(docs / "Zuzorir/shared/C.tbc").string(), "Zuzorir/shared/C.tbc", ""},
        {(env.home() / "elsewhere/D.tbc").string(), "", "Path is outside the workspace: "},
        {"Documents/elsewhere.tbc", "", "Path is outside the workspace: Documents/elsewhere.tbc"},
        {"../shared/C", "", "Path is outside the workspace: ../shared/C"},
        {"strategies/../strategies/A", "", "Path is outside the workspace: strategies/../strategies/A"},
        {"nope", "", "TBC file not found: nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        auto r = resolve_module_path(c.reference, root);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        // A file is compared by its path below Documents, so the row does not depend on the home
        // folder: <home>/Documents/Zuzorir/trading/B becomes Zuzorir/trading/B.
        EXPECT_EQ(r->native ? r->key() : r->file.lexically_relative(docs).string(), c.file_or_native);
    }
    // The root is passed as a result that may hold an error. That error comes back behind a
    // prefix, whatever the reference is.
    EXPECT_EQ(resolve_module_path("x", std::unexpected(std::string("no home"))).error(),
              "Failed to initialize filesystem: no home");

    // A link inside the folder that points out of it passes the lexical
    // check, but the file is never opened.
    auto link = resolve_module_path("link", root);
    ASSERT_TRUE(link);
    EXPECT_FALSE(read_file_beneath(link->base, link->file));
    auto a = resolve_module_path("strategies/A", root);
    ASSERT_TRUE(a);
    // An ordinary file is read through the same call, which shows that the link above was refused
    // for where it leads and not because reading fails in general.
    EXPECT_EQ(read_file_beneath(a->base, a->file).value(), std::vector<std::uint8_t>{'a'});
}

TEST(TbcFileCache, EvictsTheLeastRecentlyUsedAndForgetsInvalidatedPaths) {
    // With room for two, the third insert must drop one entry. The lookup of a counts as a use, so
    // b is the oldest when c arrives.
    TbcFileCache cache(2);
    auto m = std::make_shared<CachedModule>();
    cache.insert("a", m);
    cache.insert("b", m);
    EXPECT_NE(cache.find("a"), nullptr);  // a is now the most recent
    cache.insert("c", m);
    EXPECT_EQ(cache.find("b"), nullptr);
    EXPECT_NE(cache.find("a"), nullptr);
    EXPECT_NE(cache.find("c"), nullptr);
    cache.invalidate("a");
    EXPECT_EQ(cache.find("a"), nullptr);
    // b was evicted and a invalidated, which leaves only c. The lookups that missed added nothing.
    EXPECT_EQ(cache.size(), 1u);
}

TEST(EngineListing, BuiltInsByNameThenTbcEntriesOfTheRootOnly) {
    testing::EnvScope env;
    const fs::path root = env.home() / "ws";
    const auto& registry = indicators::native_indicator_registry();

    // A missing root is created with its folders; only built-ins are listed.
    auto list = list_available_indicators(root);
    EXPECT_TRUE(fs::is_directory(root / "indicators"));
    ASSERT_EQ(list.size(), registry.size());
    std::vector<std::string> names;
    for (const auto& e : list) {
        EXPECT_EQ(e["isBuiltin"], true);
        EXPECT_EQ(e["metadata"]["name"], e["name"]);
        const std::string path = e["path"];
        ASSERT_TRUE(path.starts_with("builtin::"));
        // The prefix "builtin::" is 9 characters long, so the rest is the id by which the registry
        // finds the indicator.
        EXPECT_NE(indicators::find_native_indicator(registry, path.substr(9)), nullptr);
        names.push_back(e["name"]);
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    // The names try the filter: another extension, a leading dot, a leading $ and a file in a
    // subfolder must all stay out. For a.tbc.tbc the listed name loses both endings, while its
    // path keeps them.
    for (const char* f : {"MyOsc.tbc", "a.tbc.tbc", "notes.txt", ".hidden.tbc", "$tmp.tbc", "indicators/Inner.tbc"})
        write_text(root / f, "x");
    fs::create_directories(root / "x.tbc");
    list = list_available_indicators(root);
    json files = json::array();
    // Built-ins fill the first registry.size() places, so the entries after them come from the
    // folder. The folder x.tbc is expected first, then the files in byte order, with M before a.
    for (std::size_t i = registry.size(); i < list.size(); ++i) files.push_back(list[i]);
    EXPECT_EQ(files, json::parse(R"([{"isBuiltin":false,"name":"x","path":"x.tbc"},
                                     {"isBuiltin":false,"name":"MyOsc","path":"MyOsc.tbc"},
                                     {"isBuiltin":false,"name":"a","path":"a.tbc.tbc"}])"));
    // A root that could not be found is no error here: the list falls back to the built-ins.
    EXPECT_EQ(list_available_indicators(std::unexpected(std::string("no root"))).size(), registry.size());
}

}  // namespace
}  // namespace zz::engine

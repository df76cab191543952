/*
 * Checks how application state is held in memory, written to one JSON file and read back at start.
 * Most tests build a manager on a path under a temporary root, change or save its state, then
 * compare the file's text or parse it again. Loading is tried with good, missing and unusable
 * files, and saving under threads, forked processes and blocked folders. The last test drives the
 * window commands, where memory changes at once and the save is handed to a task runner. EnvScope
 * comes first in each test because the paths are built from it.
 */
#include "state/state_manager.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "data/paths/user_dirs.hpp"
#include "support/env_scope.hpp"
#include "records/json/json.hpp"
#include "time_utils/time_helpers.hpp"

namespace zz::state {
namespace {
namespace fs = std::filesystem;
using zz::testing::EnvScope;

using zz::testing::no_account_home;

// The braces value-initialise the rest, so the optional parts are empty and a test can predict the
// exact text that a save gives.
AppStateData state_at(std::int64_t last_saved) {
    AppStateData d{};
    d.last_saved = last_saved;
    return d;
}

// Looks at the names directly inside dir, not in its subfolders. The iterator throws when dir does
// not exist, so callers pass a folder that is already there.
std::vector<fs::path> bad_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("app_state.json.bad-")) out.push_back(e.path());
    }
    return out;
}

TEST(StateFilePath, Fallbacks) {
    EnvScope env;
    EXPECT_EQ(state_file_path(), env.home() / ".config/Diravore/Zuzorir/state/app_state.json");
    // A relative XDG_CONFIG_HOME is ignored, so the answer is the same as with the variable unset.
    // The absolute "/cfg/" below is used, and its trailing slash leaves no empty component in the
    // path.
    env.set("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(state_file_path(), env.home() / ".config/Diravore/Zuzorir/state/app_state.json");
    env.set("XDG_CONFIG_HOME", "/cfg/");
    EXPECT_EQ(state_file_path(), fs::path("/cfg/Diravore/Zuzorir/state/app_state.json"));
    env.unset("XDG_CONFIG_HOME");
    // An empty HOME counts as no home. The account lookup has to be replaced too, or it could
    // still supply a folder; with both gone the path starts at the current directory.
    env.set("HOME", "");
    data::set_account_home_lookup_for_tests(no_account_home);
    EXPECT_EQ(state_file_path(), fs::path("./Diravore/Zuzorir/state/app_state.json"));
    // The lookup is shared by the whole process, so it is reset here before another test can meet
    // the replacement.
    data::set_account_home_lookup_for_tests(nullptr);
}

TEST(StateManagerFile, FreshStateLayout) {
    EnvScope env;
    const fs::path file = env.root() / "state/app_state.json";
    // The "state" folder does not exist yet, so this save also has to create it.
    StateManager m(file, state_at(42));
    ASSERT_TRUE(m.save_app_state_file().has_value());
    // The whole text is compared, which fixes key order, two-space indent, null for empty optional
    // parts, {} for empty maps and no newline at the end.
    EXPECT_EQ(EnvScope::read_file(file),
              "{\n"
              "  \"window_state\": null,\n"
              "  \"chart_states\": {},\n"
              "  \"ide_state\": null,\n"
              "  \"panel_states\": {},\n"
              "  \"backtest_state\": null,\n"
              "  \"app_settings\": {},\n"
              "  \"last_saved\": 42\n"
              "}");
    EXPECT_FALSE(fs::exists(env.root() / "state/app_state.tmp"));
}

TEST(StateManagerFile, WindowLayout) {
    EnvScope env;
    const fs::path file = env.root() / "app_state.json";
    AppStateData d = state_at(42);
    // The sizes and positions are given as integers but stored as doubles, so 640 is written as
    // 640.0, while the integer last_updated stays 42.
    d.window_state = WindowState{640, 480, 10, 20, false, 42};
    StateManager m(file, d);
    ASSERT_TRUE(m.save_app_state_file().has_value());
    EXPECT_EQ(EnvScope::read_file(file),
              "{\n"
              "  \"window_state\": {\n"
              "    \"width\": 640.0,\n"
              "    \"height\": 480.0,\n"
              "    \"x\": 10.0,\n"
              "    \"y\": 20.0,\n"
              "    \"is_maximized\": false,\n"
              "    \"last_updated\": 42\n"
              "  },\n"
              "  \"chart_states\": {},\n"
              "  \"ide_state\": null,\n"
              "  \"panel_states\": {},\n"
              "  \"backtest_state\": null,\n"
              "  \"app_settings\": {},\n"
              "  \"last_saved\": 42\n"
              "}");
}

TEST(StateManagerFile, OtherPartsAreCarriedThroughSaves) {
    EnvScope env;
    const fs::path file = env.root() / "app_state.json";
    // The three optional parts are absent here, and loading must take that as empty rather than as
    // an error. The key "unknown" has no field to go to, so the save below drops it.
    const std::string stored =
        "{\"last_saved\":5,\"app_settings\":{\"theme\":{\"b\":1,\"a\":2.50}},"
        "\"chart_states\":{\"c1\":{\"indicators\":[\"sma\"],\"last_updated\":3,\"zoom_level\":1.5}},"
        "\"panel_states\":{},\"unknown\":true}";
    EnvScope::write_file(file, stored);
    StateManager m = load_app_state_file(file);
    EXPECT_EQ(m.get_window_state(), std::nullopt);
    m.set_window_state(WindowState{800, 600, 1, 2, true, 7});
    ASSERT_TRUE(m.save_app_state_file().has_value());
    auto back = records::read_json<AppStateData>(EnvScope::read_file(file));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->chart_states.at("c1").indicators, std::vector<std::string>{"sma"});
    EXPECT_EQ(back->window_state->width, 800.0);
    // The stored value was 5, so a time within the last minute shows that it was replaced. The 60
    // seconds leave room for a slow run.
    EXPECT_GE(back->last_saved, time_utils::now_seconds() - 60);  // set with the window state
    const std::string text = EnvScope::read_file(file);
    // The settings are written from parsed values, not copied as text: 2.50 becomes 2.5. The comma
    // after it shows that "a" now comes before "b", although the stored text had "b" first.
    EXPECT_NE(text.find("\"a\": 2.5,\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    EXPECT_TRUE(bad_files(env.root()).empty());
}

TEST(StateManagerFile, BurstOfSavesLastStateWins) {
    EnvScope env;
    const fs::path file = env.root() / "s/app_state.json";
    StateManager m(file, state_at(1));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        // Every read sees a whole document: the old one or a new one.
        while (!done) {
            std::string text = EnvScope::read_file(file);
            // Empty text is not counted as torn, because the reader may run before the first save
            // has put a file there.
            if (!text.empty() && !records::read_json<AppStateData>(text)) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // i stays below 100, so the widths differ between all 200 calls: thread 3 at i = 4
                // writes 304. A stale file therefore cannot pass for the final state by chance.
                m.set_window_state(WindowState{double(t * 100 + i), 1, 2, 3, false, i});
                ASSERT_TRUE(m.save_app_state_file().has_value());
            }
        });
    }
    // The writers are joined before done is set, so the reader keeps reading for as long as saves
    // are running.
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // Whichever thread sets the state last also saves after that, so the file must end equal to
    // the final snapshot. A save that replaced newer content with an older snapshot would show up
    // here.
    EXPECT_EQ(EnvScope::read_file(file), records::write_json_pretty(m.snapshot()));
    EXPECT_FALSE(fs::exists(file.parent_path() / "app_state.tmp"));
}

// The temporary file of a save has a name of its own each time, created new:
// a link planted under the old fixed name is never written through, and two
// processes saving one file never take each other's temporary away.
TEST(StateManagerFile, SavesIgnoreAPlantedLinkAndTwoProcessesBothSucceed) {
    EnvScope env;
    const fs::path file = env.root() / "state/app_state.json";
    fs::create_directories(file.parent_path());
    std::ofstream(env.root() / "victim") << "VICTIM";
    // The link must be in place before the first save, as that is the save that could write
    // through it.
    fs::create_symlink(env.root() / "victim", file.parent_path() / "app_state.tmp");
    StateManager m(file, state_at(7));
    ASSERT_TRUE(m.save_app_state_file().has_value());
    // The victim's text is unchanged, and the state file itself must be a regular file, not the
    // link moved to its name.
    EXPECT_EQ(EnvScope::read_file(env.root() / "victim"), "VICTIM");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_TRUE(records::read_json<AppStateData>(EnvScope::read_file(file)).has_value());

    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child builds its own manager, so the two processes share nothing but the file
            // and its folder. It leaves through _exit, which keeps it from running the rest of the
            // test program.
            StateManager mine(file, state_at(100 + c));
            // Failures travel back as the exit status, which holds eight bits. Without the cap at
            // 255, 256 failures would be read as 0.
            int failures = 0;
            for (int i = 0; i < 300; ++i)
                if (!mine.save_app_state_file()) ++failures;
            ::_exit(failures > 255 ? 255 : failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit status to read, so this is checked before
        // WEXITSTATUS.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed saves of one process";
    }
    // Either child may have saved last, so the test asks for a whole document and not for a
    // certain last_saved.
    EXPECT_TRUE(records::read_json<AppStateData>(EnvScope::read_file(file)).has_value());
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(StateManagerFile, UnusableFileIsKeptBesideTheDefaults) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text fails for one reason. The fractional last_saved does not fit an integer field, and
    // the last case is valid JSON followed by enough spaces to pass the size limit, so size alone
    // rules it out.
    const Case cases[] = {
        {"not json", "{\"window_state\": {\"width\": 8"},
        {"one bad field", "{\"chart_states\":{\"c\":{\"indicators\":[],\"last_updated\":1}},"
                          "\"panel_states\":{},\"app_settings\":{},\"last_saved\":1.5}"},
        {"missing field", "{\"chart_states\":{}}"},
        {"not utf-8", "{\"chart_states\":{},\"panel_states\":{},\"app_settings\":{\"x\":\"\xFF\"},\"last_saved\":1}"},
        {"too large", records::write_json_pretty(default_app_state()) + std::string(kMaxStateFileBytes, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvScope env;
        const fs::path file = env.root() / "app_state.json";
        EnvScope::write_file(file, c.text);
        ::testing::internal::CaptureStderr();
        StateManager m = load_app_state_file(file);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.get_window_state(), std::nullopt);
        // The defaults carry the current time, which also tells them from the 1 stored in some of
        // the cases.
        EXPECT_GE(m.snapshot().last_saved, time_utils::now_seconds() - 60);
        auto bad = bad_files(env.root());
        // This has to stop the test on failure, because bad[0] is used below.
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(EnvScope::read_file(bad[0]), c.text);
        EXPECT_NE(err.find(bad[0].filename().string()), std::string::npos) << err;
        // Saving the defaults creates a good file under the normal name and must leave the copy
        // set aside byte for byte as it was.
        ASSERT_TRUE(m.save_app_state_file().has_value());
        EXPECT_TRUE(records::read_json<AppStateData>(EnvScope::read_file(file)).has_value());
        EXPECT_EQ(EnvScope::read_file(bad[0]), c.text);
    }
}

// The temporaries that saves of a killed run left beside the state file go
// at start, with or without the file itself.
TEST(StateManagerFile, TemporariesOfAKilledRunAreRemovedAtStart) {
    for (const bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "beside the file" : "without the file");
        EnvScope env;
        const fs::path file = env.root() / "app_state.json";
        if (with_file) EnvScope::write_file(file, records::write_json_pretty(state_at(7)));
        // The number after ".tmp-" is the process id of the writer. 999999999 is beyond the ids
        // Linux gives out, so no running process can own this file.
        const fs::path stale = file.string() + ".tmp-999999999-0123456789abcdef";
        // This name differs from the stale one just in carrying the id of the running test
        // process, so the id decides which file goes.
        const fs::path running = file.string() + ".tmp-" + std::to_string(::getpid()) + "-0123456789abcdef";
        EnvScope::write_file(stale, "{\"window_state\": {\"wid");
        EnvScope::write_file(running, "{");
        StateManager m = load_app_state_file(file);
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(running)) << "a save of this process in progress";
        if (with_file) {
            EXPECT_EQ(m.snapshot().last_saved, 7);
        }
    }
}

TEST(StateManagerFile, MissingFileGivesDefaultsQuietly) {
    EnvScope env;
    ::testing::internal::CaptureStderr();
    // The folder "none" is missing as well, as on a first start, and that must not print a
    // warning.
    StateManager m = load_app_state_file(env.root() / "none/app_state.json");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m.get_window_state(), std::nullopt);
}

TEST(StateManagerFile, FailedSaveKeepsMemoryAndOldFile) {
    EnvScope env;
    // A regular file stands where the path needs a folder, so creating "blocker/state" fails with
    // ENOTDIR, which is error 20 on Linux.
    EnvScope::write_file(env.root() / "blocker", "file");
    StateManager m(env.root() / "blocker/state/app_state.json", state_at(1));
    m.set_window_state(WindowState{1, 2, 3, 4, false, 5});
    auto saved = m.save_app_state_file();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
    EXPECT_EQ(m.get_window_state()->width, 1.0);
}

TEST(WindowStateCommands, SaveThenLoad) {
    EnvScope env;
    const fs::path file = env.root() / "cfg/Diravore/Zuzorir/state/app_state.json";
    auto manager = std::make_shared<StateManager>(load_app_state_file(file));
    EXPECT_EQ(load_window_state(*manager), std::nullopt);
    EXPECT_EQ(load_window_state_json(*manager), "null");

    std::vector<std::function<void()>> tasks;
    // This runner just stores the task, which lets the test look at memory and disk between the
    // command and its save.
    const TaskRunner later = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
    save_window_state(manager, 1024, 768.5, -10, 20, true, later);
    // Answered before the save has run.
    EXPECT_FALSE(fs::exists(file));
    auto w = load_window_state(*manager);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->height, 768.5);
    EXPECT_TRUE(w->is_maximized);
    // The command answers in compact JSON, unlike the indented file. The time is taken from the
    // loaded state because it is set from the clock.
    EXPECT_EQ(load_window_state_json(*manager), "{\"width\":1024.0,\"height\":768.5,\"x\":-10.0,\"y\":20.0,"
                                                "\"is_maximized\":true,\"last_updated\":" +
                                                    std::to_string(w->last_updated) + "}");
    ASSERT_EQ(tasks.size(), 1u);
    // The task keeps the manager: it saves even after the caller let go.
    manager.reset();
    // The task's own shared pointer is now what keeps the manager alive, so a task holding a plain
    // reference would fail here.
    tasks[0]();
    auto back = records::read_json<AppStateData>(EnvScope::read_file(file));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->window_state, w);

    // A failing save prints its line and the memory state still changes.
    manager = std::make_shared<StateManager>(load_app_state_file(file));
    // The manager was loaded while the folder was still good. Replacing "cfg" with a file
    // afterwards makes the save fail, not the load.
    fs::remove_all(env.root() / "cfg");
    EnvScope::write_file(env.root() / "cfg", "not a folder");
    ::testing::internal::CaptureStderr();
    // This runner calls the task at once, so the error line is printed before the captured output
    // is read.
    save_window_state(manager, 1, 2, 3, 4, false, [](std::function<void()> task) { task(); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "❌ Failed to save window state: Not a directory (os error 20)\n");
    EXPECT_EQ(load_window_state(*manager)->width, 1.0);
}

}  // namespace
}  // namespace zz::state

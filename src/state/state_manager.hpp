#pragma once
// The process's persisted interface state (`app_state.json`): loaded once when
// first used, changed only in its window part, written back whole after each
// window change.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "records/app_state_records.hpp"

namespace zz::state {

using records::AppStateData;
using records::WindowState;

// XDG configuration folder (or ".config" of the home folder, or the working
// folder) / "Diravore/Zuzorir/state/app_state.json".
std::filesystem::path state_file_path();

// No window, no editor or back-test state, empty maps, `last_saved` now.
AppStateData default_app_state();

class StateManager {
public:
    StateManager(std::filesystem::path state_file, AppStateData state);

    const std::filesystem::path& state_file() const { return state_file_; }

    // Stores the window state and sets `last_saved` to now; writes nothing.
    void set_window_state(WindowState window);
    std::optional<WindowState> get_window_state() const;
    // Changes another part of the state (a chart's view, the editor's tabs, a
    // panel, the back-test screen, a setting) and sets `last_saved` to now;
    // writes nothing.
    void update(const std::function<void(AppStateData&)>& change);
    // The back-test view's settings and last results; writes nothing.
    void set_backtest_state(records::BacktestState state);
    std::optional<records::BacktestState> get_backtest_state() const;
    AppStateData snapshot() const;

    // Writes the whole state through a new temporary file and one rename. Saves run
    // one at a time in the order they asked, each writing the state's text only
    // when its turn comes (changes wait meanwhile), so the last save writes the
    // newest state. Blocks: run it on the blocking pool.
    std::expected<void, std::string> save_app_state_file() const;

private:
    struct Shared;
    struct SaveLock;
    std::filesystem::path state_file_;
    std::shared_ptr<Shared> state_;
    std::shared_ptr<SaveLock> save_lock_;
};

// The largest state file that is read; a bigger one counts as unusable.
inline constexpr std::uintmax_t kMaxStateFileBytes = std::uintmax_t{8} << 20;

// Reads the state file or takes the defaults. A file that exists but cannot be
// used is moved aside as "<name>.bad-<unix seconds>" and reported on standard
// error before the defaults take its place, so the next save cannot erase it.
StateManager load_app_state_file(const std::filesystem::path& state_file);
StateManager load_app_state_file();

// Runs a task on the asynchronous runtime (the command layer supplies it).
using TaskRunner = std::function<void(std::function<void()>)>;

// Body of `save_window_state`: records the geometry now, then starts
// `save_state_task` through `run` and returns at once (the answer is null).
// The task holds the manager, so it outlives the caller's handle if need be.
void save_window_state(const std::shared_ptr<StateManager>& manager, double width, double height, double x,
                       double y, bool is_maximized, const TaskRunner& run);
// Body of `load_window_state`: the stored geometry or nothing.
std::optional<WindowState> load_window_state(const StateManager& manager);
// The answer of `load_window_state` as compact JSON text (an object or null).
std::string load_window_state_json(const StateManager& manager);

// Bodies of the commands that keep the interface's own parts of the state:
// each stores its part now and starts `save_state_task` through `run`.
enum class StatePart { Chart, Panel, Editor, Backtest, Setting };
// `key` names the chart, panel or setting (ignored for the editor and the
// back-test); `value` is the part's JSON form, already checked by the command
// table's record reader, and is moved into the state. Fails with the reader's
// text.
std::expected<void, std::string> save_state_part(const std::shared_ptr<StateManager>& manager, StatePart part,
                                                 const std::string& key, nlohmann::json value,
                                                 const TaskRunner& run);
// Body of `load_app_state`: the whole state as compact JSON text.
std::string load_app_state_json(const StateManager& manager);

// Saves the state; prints "❌ Failed to save window state: {}" on failure.
void save_state_task(const StateManager& manager);
// Saves the state and ignores a failure (the window handler's task).
void persist_app_state_task(const StateManager& manager);

}  // namespace zz::state

/*
 * Holds the application state in memory behind a reader-writer lock and mirrors it to a JSON file.
 * Loading builds a manager from the file, or from defaults when the file is missing or unusable. A
 * save command changes the state in memory, then gives the runner a task that writes the whole
 * current state, not just the changed part. Writes queue by ticket and take their text only when
 * their turn comes, so a later write never puts back older state.
 */
#include "state/state_manager.hpp"
#include "base/log.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "data/paths/user_dirs.hpp"
#include "records/json/json.hpp"
#include "storage/atomic_file.hpp"
#include "time_utils/time_helpers.hpp"

namespace zz::state {
namespace fs = std::filesystem;

// Kept behind a shared_ptr because a shared_mutex can be neither copied nor moved.
struct StateManager::Shared {
    mutable std::shared_mutex mutex;
    AppStateData data;
};

// A first-come, first-served lock: waiting saves are served in the order they asked.
struct StateManager::SaveLock {
    // Guards only the two counters and is not held during a write, so new saves can queue
    // meanwhile.
    std::mutex mutex;
    std::condition_variable turn;
    // The number the next arrival gets; the lock is free when it equals `serving`. Three saves
    // arriving together get 0, 1 and 2, and when the first ends `serving` becomes 1, which lets
    // the second go.
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;
};

// Without a configuration folder the path is relative to the current directory.
fs::path state_file_path() {
    fs::path base;
    if (auto dir = data::config_dir()) base = *dir;
    else base = ".";
    return base / "Diravore" / "Zuzorir" / "state" / "app_state.json";
}

AppStateData default_app_state() {
    AppStateData d{};
    d.last_saved = time_utils::now_seconds();
    return d;
}

StateManager::StateManager(fs::path state_file, AppStateData state)
    : state_file_(std::move(state_file)),
      state_(std::make_shared<Shared>()),
      save_lock_(std::make_shared<SaveLock>()) {
    state_->data = std::move(state);
}

// The change and its time stamp share one exclusive lock, so a reader never sees one without the
// other.
void StateManager::set_window_state(WindowState window) {
    std::unique_lock lock(state_->mutex);
    state_->data.window_state = std::move(window);
    state_->data.last_saved = time_utils::now_seconds();
}

// `change` runs under the exclusive lock, so it must not call back into this manager: the mutex is
// not recursive and the call would block on itself. It should also stay short, as readers wait for
// it.
void StateManager::update(const std::function<void(AppStateData&)>& change) {
    std::unique_lock lock(state_->mutex);
    change(state_->data);
    state_->data.last_saved = time_utils::now_seconds();
}

std::optional<WindowState> StateManager::get_window_state() const {
    std::shared_lock lock(state_->mutex);
    return state_->data.window_state;
}

void StateManager::set_backtest_state(records::BacktestState state) {
    std::unique_lock lock(state_->mutex);
    state_->data.backtest_state = std::move(state);
    state_->data.last_saved = time_utils::now_seconds();
}

std::optional<records::BacktestState> StateManager::get_backtest_state() const {
    std::shared_lock lock(state_->mutex);
    return state_->data.backtest_state;
}

AppStateData StateManager::snapshot() const {
    std::shared_lock lock(state_->mutex);
    return state_->data;
}

// Waits for its turn, builds the text under the shared lock, then writes the file with the state
// unlocked. Setters are therefore held up by the serialization but not by the disk.
std::expected<void, std::string> StateManager::save_app_state_file() const {
    SaveLock& sl = *save_lock_;
    std::unique_lock turn_lock(sl.mutex);
    const std::uint64_t ticket = sl.next_ticket++;
    sl.turn.wait(turn_lock, [&] { return sl.serving == ticket; });
    turn_lock.unlock();
    // Passes the turn on however the function ends, the early error return included; a ticket that
    // was never released would leave all later saves waiting for good.
    struct Release {
        SaveLock& sl;
        ~Release() {
            {
                std::lock_guard l(sl.mutex);
                ++sl.serving;
            }
            // Wakes all waiters, since notify_one could pick one whose ticket is not next and the
            // right one would sleep on.
            sl.turn.notify_all();
        }
    } release{sl};

    // The text straight from the state, not from a copy of it: the back-test
    // part can hold a whole run's result.
    std::string text;
    {
        // Read only after the turn has come, so changes made while waiting are in the text.
        std::shared_lock lock(state_->mutex);
        text = records::write_json_pretty(state_->data);
    }
    // A bare file name has no parent, and there is then no folder to create.
    if (state_file_.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(state_file_.parent_path(), ec);
        if (ec) return std::unexpected(storage::os_error_text(ec.value()));
    }
    // The tickets order only the saves that share this save lock; this mutex is looked up by path
    // and so also holds back other writers that take it for the same file.
    std::lock_guard file_lock(storage::path_mutex(state_file_));
    return storage::write_file_atomically(state_file_, text);
}

namespace {

void report(const std::string& line) {
    base::log::err(line);
}

// Keeps an unusable state file beside the new one rather than letting the next
// save replace it.
void move_aside(const fs::path& file, const std::string& reason) {
    const std::string stamp = std::to_string(time_utils::now_seconds());
    fs::path bad = file;
    bad += ".bad-" + stamp;
    // The stamp counts whole seconds, so a second bad file in the same second needs a suffix:
    // ".bad-1700000000", then ".bad-1700000000-1". Without it the rename could replace the copy
    // kept earlier.
    for (int n = 1; fs::exists(bad); ++n) {
        bad = file;
        bad += ".bad-" + stamp + "-" + std::to_string(n);
    }
    std::error_code ec;
    fs::rename(file, bad, ec);
    if (ec) {
        report("⚠️ State file " + data::path_text(file) + " cannot be read (" + reason +
               ") and could not be moved aside (" + ec.message() + "); starting from the default state");
        return;
    }
    report("⚠️ State file " + data::path_text(file) + " cannot be read (" + reason + "); kept as " +
           data::path_text(bad) + ", starting from the default state");
}

}  // namespace

// Always yields a usable manager. A missing file gives defaults without a report, something other
// than a regular file is reported and left in place, and a file whose content cannot be used is
// moved aside before the defaults are taken.
StateManager load_app_state_file(const fs::path& state_file) {
    // What the saves of a killed run left beside the file.
    (void)base::remove_stale_temporaries(state_file);
    std::error_code ec;
    const auto status = fs::status(state_file, ec);
    if (ec || !fs::exists(status)) return StateManager(state_file, default_app_state());
    if (!fs::is_regular_file(status)) {
        report("⚠️ State file " + data::path_text(state_file) + " is not a regular file; starting from the default state");
        return StateManager(state_file, default_app_state());
    }
    // A file far larger than any state the program writes is not read at all:
    // reading it would hold up the start.
    const std::string too_large = "larger than " + std::to_string(kMaxStateFileBytes) + " bytes";
    // If the size cannot be asked, the load goes on and relies on the check after reading.
    if (const auto size = fs::file_size(state_file, ec); !ec && size > kMaxStateFileBytes) {
        move_aside(state_file, too_large);
        return StateManager(state_file, default_app_state());
    }
    auto text = storage::read_whole_file(state_file);
    if (!text) {
        move_aside(state_file, text.error());
        return StateManager(state_file, default_app_state());
    }
    // Checked again on what was really read: the file may have grown since, or its size may have
    // been unknown.
    if (text->size() > kMaxStateFileBytes) {
        move_aside(state_file, too_large);
        return StateManager(state_file, default_app_state());
    }
    if (!storage::is_valid_utf8(*text)) {
        move_aside(state_file, "stream did not contain valid UTF-8");
        return StateManager(state_file, default_app_state());
    }
    auto parsed = records::read_json<AppStateData>(*text);
    if (!parsed) {
        move_aside(state_file, parsed.error());
        return StateManager(state_file, default_app_state());
    }
    return StateManager(state_file, std::move(*parsed));
}

StateManager load_app_state_file() { return load_app_state_file(state_file_path()); }

// Memory is updated before the task is handed over, because the task writes whatever the state
// holds when it runs. The task owns a shared_ptr, so the manager outlives a caller that has
// already returned.
void save_window_state(const std::shared_ptr<StateManager>& manager, double width, double height, double x,
                       double y, bool is_maximized, const TaskRunner& run) {
    WindowState window{};
    window.width = width;
    window.height = height;
    window.x = x;
    window.y = y;
    window.is_maximized = is_maximized;
    window.last_updated = time_utils::now_seconds();
    manager->set_window_state(std::move(window));
    run([manager] { save_state_task(*manager); });
}

std::optional<WindowState> load_window_state(const StateManager& manager) { return manager.get_window_state(); }

namespace {

template <class T>
std::expected<T, std::string> read_part(const nlohmann::json& value) {
    auto r = records::from_json_value<T>(value);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
}

}  // namespace

// Reads the value into its record type first and touches the state only once that has worked, so a
// refused value changes nothing and starts no write. The update then comes before the task, which
// has to find the new part in the state.
std::expected<void, std::string> save_state_part(const std::shared_ptr<StateManager>& manager, StatePart part,
                                                 const std::string& key, nlohmann::json value,
                                                 const TaskRunner& run) {
    // Replaces any update time sent with a chart, panel, editor or back-test state, so those times
    // come from this program's clock.
    const std::int64_t now = time_utils::now_seconds();
    // Each change moves its part into the state; it runs once.
    std::function<void(AppStateData&)> change;
    switch (part) {
        case StatePart::Chart: {
            auto v = read_part<records::ChartState>(value);
            if (!v) return std::unexpected(v.error());
            v->last_updated = now;
            // Capturing `key` by reference is sound because update calls this before
            // save_state_part returns. `mutable` lets the record be moved out, which is also why a
            // second call would store an emptied one. An entry already under the key is replaced.
            change = [&key, v = std::move(*v)](AppStateData& d) mutable {
                d.chart_states.insert_or_assign(key, std::move(v));
            };
            break;
        }
        case StatePart::Panel: {
            auto v = read_part<records::PanelState>(value);
            if (!v) return std::unexpected(v.error());
            v->last_updated = now;
            change = [&key, v = std::move(*v)](AppStateData& d) mutable {
                d.panel_states.insert_or_assign(key, std::move(v));
            };
            break;
        }
        case StatePart::Editor: {
            auto v = read_part<records::IDEState>(value);
            if (!v) return std::unexpected(v.error());
            v->last_updated = now;
            change = [v = std::move(*v)](AppStateData& d) mutable { d.ide_state = std::move(v); };
            break;
        }
        case StatePart::Backtest: {
            // The JSON itself is moved in, unlike the parts above, since a back-test result can be
            // large.
            auto v = records::backtest_state_from_json(std::move(value));
            if (!v) return std::unexpected(v.error());
            v->last_updated = now;
            change = [v = std::move(*v)](AppStateData& d) mutable { d.backtest_state = std::move(v); };
            break;
        }
        case StatePart::Setting: {
            // A setting is kept as the JSON it came as: no record type to check it against and no
            // update time of its own.
            change = [&key, &value](AppStateData& d) { d.app_settings.insert_or_assign(key, std::move(value)); };
            break;
        }
    }
    manager->update(change);
    run([manager] { save_state_task(*manager); });
    return {};
}

// Works on a copy, so the state is unlocked while the text is written; save_app_state_file makes
// the opposite choice to spare the copy.
std::string load_app_state_json(const StateManager& manager) { return records::write_json(manager.snapshot()); }

std::string load_window_state_json(const StateManager& manager) {
    auto window = load_window_state(manager);
    return window ? records::write_json(*window) : std::string("null");
}

// Runs as a detached task with no caller to return an error to, so a failure is logged here.
void save_state_task(const StateManager& manager) {
    auto saved = manager.save_app_state_file();
    if (!saved) {
        base::log::err("❌ Failed to save window state: {}", saved.error());
    }
}

// The same write as save_state_task, but a failure is dropped without a log line.
void persist_app_state_task(const StateManager& manager) { (void)manager.save_app_state_file(); }

}  // namespace zz::state

// The back-tester's reach into the application: the chart loaders' history,
// the active connection's instruments and the strategy files of the workspace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/beneath.hpp"
#include "data/chart/candles.hpp"
#include "data/chart/loader.hpp"
#include "data/paths/workspace.hpp"
#include "dsl/rustengine/container_keys.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "tester/commands.hpp"
#include "tester/run.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {

constexpr std::size_t kMaxModuleFile = 64u << 20;

// Pages the registered chart loader's history and hands the candles back to
// the run: what the loader and its cache hold as they are, and the provider
// asked once for what they lack (a source that is down does not hold up a
// run its cache can serve).
class ChartLoaderHistory final : public tester::HistorySource {
public:
    explicit ChartLoaderHistory(chart::LoaderPtr loader) : loader_(std::move(loader)) {}
    std::expected<std::optional<std::vector<records::Candle>>, std::string> fetch(std::int64_t from, std::int64_t to,
                                                                                 std::uint32_t count) override {
        return chart::fetch_chart_history("historical", loader_, from, to, count, true, 1);
    }

private:
    chart::LoaderPtr loader_;
};

std::string outside_text(std::string_view path) { return fmt::format("TBC path is outside the workspace: {}", path); }

// A descriptor of a file below the workspace root, opened so that no part of
// the path (a "..", an absolute path, a link) leaves the root.
std::expected<int, std::string> open_beneath_workspace(std::string_view path) {
    auto root = data::get_workspace_root();
    if (!root) return std::unexpected(root.error());
    std::filesystem::path rel = std::filesystem::path(path).lexically_normal();
    if (rel.is_absolute()) rel = rel.lexically_relative(root->lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::unexpected(outside_text(path));
    const int dir = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(fmt::format("Failed to read TBC: {}", std::strerror(errno)));
    base::UniqueFd held = base::open_beneath(dir, rel.string(), O_RDONLY);
    int error = errno;
    if (!held && error == EXDEV) {
        // A link written with an absolute target is refused by the kernel's
        // walk even when the target lies inside: followed here, and opened
        // again by its resolved path, which must stay below the root.
        std::error_code ec;
        const auto real_root = std::filesystem::canonical(*root, ec);
        const auto real = ec ? std::filesystem::path() : std::filesystem::canonical(*root / rel, ec);
        const auto inside = ec ? std::filesystem::path() : real.lexically_relative(real_root);
        if (!inside.empty() && *inside.begin() != ".." && inside != ".") {
            held = base::open_beneath(dir, inside.string(), O_RDONLY);
            error = errno;
        }
    }
    const long fd = held ? held.release() : -1;
    ::close(dir);
    if (fd < 0) {
        if (error == EXDEV) return std::unexpected(outside_text(path));
        return std::unexpected(fmt::format("TBC file not found: {}", path));
    }
    return static_cast<int>(fd);
}

// A path that leaves the workspace is refused before the run starts; a
// missing file is the run's own failure, as before.
std::expected<void, std::string> check_beneath_workspace(std::string_view path) {
    auto fd = open_beneath_workspace(path);
    if (fd) {
        ::close(*fd);
        return {};
    }
    if (fd.error() == outside_text(path)) return std::unexpected(fd.error());
    return {};
}

// Bytes of a file below the workspace root.
std::expected<std::vector<std::uint8_t>, std::string> read_beneath_workspace(std::string_view path) {
    auto opened = open_beneath_workspace(path);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    struct stat st {};
    std::vector<std::uint8_t> bytes;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxModuleFile) {
        ::close(fd);
        return std::unexpected(fmt::format("Failed to read TBC: {} is not a module file", path));
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

std::expected<std::shared_ptr<const executor::LoadedStrategy>, std::string> load_strategy(std::string_view path) {
    auto bytes = read_beneath_workspace(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto opened = rustengine::open_tbc_bytes(rustengine::ContainerKeys{}, *bytes);
    if (!opened) return std::unexpected(fmt::format("Failed to read TBC: {}", opened.error().text));
    auto loaded = std::make_shared<executor::LoadedStrategy>();
    loaded->wasm = std::move(opened->wasm_bytes);
    if (auto* s = std::get_if<records::module_metadata::Strategy>(&opened->metadata)) {
        loaded->metadata = s->metadata;
    } else {
        loaded->is_strategy = false;
    }
    return loaded;
}

std::shared_ptr<tester::TesterContext> tester_context(const std::shared_ptr<AppState>& state) {
    auto ctx = std::make_shared<tester::TesterContext>();
    std::weak_ptr<AppState> weak = state;
    ctx->history = [weak](const std::string& key) -> std::shared_ptr<tester::HistorySource> {
        auto st = weak.lock();
        if (!st) return nullptr;
        chart::LoaderPtr loader;
        {
            auto g = st->lock();
            auto it = g->chart_loaders.find(key);
            if (it == g->chart_loaders.end() || !it->second) return nullptr;
            loader = it->second;
        }
        return std::make_shared<ChartLoaderHistory>(std::move(loader));
    };
    // No connection service is built yet: no instrument is known, and the
    // symbol rules of the back-tester apply.
    ctx->instrument = [](const std::string&) -> std::optional<trademanager::InstrumentSpec> { return std::nullopt; };
    ctx->strategy_loader = load_strategy;
    ctx->check_module_path = check_beneath_workspace;
    ctx->symbols = market::process_symbol_registry();
    return ctx;
}

// The page of a run nobody watches: its frames go nowhere, each batch taken
// at once, so the replay never waits for an acknowledgement.
class UnwatchedRun final : public EventSink {
public:
    explicit UnwatchedRun(std::string id) : id_(std::move(id)) {}
    void emit(std::string_view name, std::string) override {
        if (name != "backtest_simulation_batch") return;
        if (auto run = tester::backtest_registry().find(id_)) run->waiting_for_batch.store(false);
    }

private:
    std::string id_;
};

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

void stop_backtests() { tester::backtest_registry().stop_all(); }

bool register_tester_wiring(commands::Dispatcher& d, const std::shared_ptr<AppState>& state) {
    return tester::register_tester_commands(d, tester_context(state));
}

std::expected<std::string, std::string> run_backtest_for(const std::shared_ptr<AppState>& state,
                                                         const records::BacktestConfig& config) {
    auto ctx = tester_context(state);
    // The symbol's own back-test loader, as the command reads; else the
    // one-minute history a chart of the symbol has loaded.
    std::weak_ptr<AppState> weak = state;
    ctx->history = [own = ctx->history, weak, symbol = upper_ascii(config.symbol)](
                       const std::string& key) -> std::shared_ptr<tester::HistorySource> {
        if (auto source = own(key)) return source;
        auto st = weak.lock();
        if (!st) return nullptr;
        chart::LoaderPtr found;
        {
            auto g = st->lock();
            for (const auto& [id, loader] : g->chart_loaders)
                if (loader && !loader->is_shut_down() && upper_ascii(loader->current_symbol()) == symbol &&
                    chart::is_one_minute_interval(loader->current_interval())) {
                    found = loader;
                    break;
                }
        }
        return found ? std::make_shared<ChartLoaderHistory>(std::move(found)) : nullptr;
    };
    // No page follows this run: its frames are not sent, so it never waits
    // for their acknowledgement.
    if (!config.backtest_id) return std::unexpected(std::string("the run has no id"));
    AppHandle unwatched = std::make_shared<UnwatchedRun>(*config.backtest_id);
    ctx->app = [unwatched] { return unwatched; };
    if (!ctx->history(fmt::format("rust_lazy_loader_{}_1m", config.symbol)))
        return std::unexpected(fmt::format("no candle history of {0} is loaded: open a chart of {0} first", config.symbol));
    auto result = tester::run_backtest(config, "", *ctx);
    if (!result) return std::unexpected(result.error().text);
    return std::move(*result);
}

}  // namespace zz::app

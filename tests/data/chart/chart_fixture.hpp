#pragma once
// A chart context over a private History folder, a recording host and feed.
#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "data/chart/loader.hpp"
#include "runtime/event_sink.hpp"
#include "support/waiting_sink.hpp"

namespace zz::testing {

using chart::Candle;

struct FeedEvent {
    std::string kind;  // "new", "forming", "merge", "prune"
    std::string symbol;
    std::vector<Candle> candles;
};

class RecordingFeed final : public chart::CandleFeed {
public:
    void on_new_m1_candle(std::string_view s, const Candle& c) override { add({"new", std::string(s), {c}}); }
    void on_forming_candle(std::string_view s, const Candle& c) override { add({"forming", std::string(s), {c}}); }
    void merge_m1_candles(std::string_view s, std::vector<Candle> b) override { add({"merge", std::string(s), b}); }
    void prune_m1_cache(std::string_view s, std::size_t) override { add({"prune", std::string(s), {}}); }
    // Returns a copy made under the lock, so a test can walk it while a loader task still records.
    std::vector<FeedEvent> events() const {
        std::lock_guard l(m_);
        return ev_;
    }

private:
    void add(FeedEvent e) {
        std::lock_guard l(m_);
        ev_.push_back(std::move(e));
    }
    mutable std::mutex m_;
    std::vector<FeedEvent> ev_;
};

class FakeHost final : public chart::ChartHost {
public:
    chart::SymbolCheck check;
    int checks = 0;
    bool web_ok = true;
    // A real client whose requests do go out, so tests point the base URL at a loopback server.
    std::shared_ptr<chart::HttpClient> web = chart::make_curl_client();
    std::shared_ptr<chart::TrendBarSource> trend;

    chart::SymbolCheck check_symbol(const std::string&) override {
        std::lock_guard l(m_);
        ++checks;
        return check;
    }
    bool has_loader(const std::string& id) override {
        std::lock_guard l(m_);
        return map_.contains(id);
    }
    std::shared_ptr<chart::HttpClient> insert_loader(const std::string& id, const chart::LoaderPtr& loader,
                                                     const AppHandle&, bool& inserted) override {
        std::lock_guard l(m_);
        // Refused before the map is touched: no loader is stored and `inserted` keeps the caller's
        // value.
        if (!web_ok) return nullptr;
        // A known id keeps its first loader: emplace changes nothing, `inserted` turns false and
        // the client is still returned.
        inserted = map_.emplace(id, loader).second;
        return web;
    }
    chart::LoaderPtr find_loader(const std::string& id) override {
        std::lock_guard l(m_);
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : it->second;
    }
    chart::LoaderPtr remove_loader(const std::string& id) override {
        std::lock_guard l(m_);
        auto it = map_.find(id);
        if (it == map_.end()) return nullptr;
        auto p = it->second;
        map_.erase(it);
        return p;
    }
    std::shared_ptr<chart::TrendBarSource> ctrader() override { return trend; }
    std::size_t size() {
        std::lock_guard l(m_);
        return map_.size();
    }

private:
    std::mutex m_;
    std::map<std::string, chart::LoaderPtr> map_;
};

struct ChartFixture {
    std::filesystem::path dir;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<RecordingFeed> feed = std::make_shared<RecordingFeed>();
    std::shared_ptr<time_utils::MarketClock> clock =
        std::make_shared<time_utils::MarketClock>(time_utils::new_market_clock());
    // Read through the shared pointer by is_active, so storing false also takes effect for loaders
    // already made.
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
    std::shared_ptr<chart::ChartContext> ctx = std::make_shared<chart::ChartContext>();

    ChartFixture() {
        char tmpl[] = "/tmp/zz-chart-test-XXXXXX";
        dir = mkdtemp(tmpl);
        // The path is captured by value, so the context does not lean on the fixture's lifetime.
        // The folder is not created here: one test makes it, another puts a file in its place.
        ctx->settings.history_folder = [d = dir] { return d / "History"; };
        ctx->settings.retry_pause = std::chrono::milliseconds(1);
        ctx->settings.symbol_wait = std::chrono::milliseconds(1);
        ctx->host = host;
        ctx->feed = feed;
        ctx->clock = clock;
        ctx->is_active = [a = active] { return a->load(); };
    }
    ~ChartFixture() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir, ec);
    }
    // Stores the number as given, under the clock's own mutex. The live candle test passes seconds
    // and expects the loader to scale them.
    void set_server_time(std::int64_t ms) {
        std::lock_guard l(clock->server_time_ms->mutex);
        clock->server_time_ms->value = ms;
    }
    std::filesystem::path history() const { return dir / "History"; }
    // A loader with its service and handle but no tasks: tests drive it by hand.
    chart::LoaderPtr loader(std::string symbol, std::string interval, std::optional<std::string> base = std::nullopt,
                            bool storage = true) {
        records::LazyLoadConfig cfg;
        cfg.symbol = std::move(symbol);
        cfg.interval = std::move(interval);
        cfg.enable_storage = storage;
        cfg.api_base_url = std::move(base);
        auto l = std::make_shared<chart::ChartDataLazyLoader>(cfg, ctx);
        // Set by hand because this loader never goes through insert_loader; it is not in the
        // host's map, so find_loader does not return it.
        l->set_web_request(host->web);
        l->set_app_handle(sink);
        return l;
    }
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A zip holding the given entries (name, content), as bytes.
inline std::string make_zip(const std::filesystem::path& dir,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
    const auto path = dir / "tmp.zip";
    std::filesystem::remove(path);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, content] : entries) {
        // `entries` outlives zip_close, which reads the buffers.
        zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
        // With the overwrite flag a repeated name replaces the earlier entry instead of failing.
        zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    }
    // libzip writes the archive on close, so the file can be read back only after this.
    zip_close(z);
    return read_text(path);
}

}  // namespace zz::testing

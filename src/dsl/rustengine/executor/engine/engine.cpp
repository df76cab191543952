/*
 * Runs the registered strategies when a symbol's candles change and keeps their module instances,
 * with their state, between runs. A candle event updates the store and passes the throttle or
 * skips it; run_symbol then posts one task per registered strategy, which folds the bars, runs the
 * module and emits the result. resolve_strategy loads the module and instance_for finds or builds
 * its instance, keyed by symbol, timeframe, id and parameter hash. The instance map, throttle
 * table and log queue each have their own mutex, and a module's exit is called only after the
 * map's lock is released. Posted tasks capture the engine's pointer, so it must outlive them.
 */
#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/executor/engine/engine_internal.hpp"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <openssl/evp.h>
#include <thread>

#include "dsl/rustengine/executor/runtime/env_imports.hpp"
#include "dsl/rustengine/executor/runtime/module_abi.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"
#include "records/indicator_requests.hpp"
#include "runtime/runtime.hpp"

namespace zz::executor {

namespace {

// Scales, rounds halves away from zero and scales back: 1.23456 with 2 digits becomes 123.456,
// then 123, then 1.23.
double round_to(double value, std::int32_t digits) {
    const double f = std::pow(10.0, digits);
    return std::round(value * f) / f;
}

}  // namespace

namespace detail {

// A declared default as the JSON value a user would have sent.
nlohmann::json default_json(const records::ParameterValue& v) {
    return std::visit(
        [](const auto& x) -> nlohmann::json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, records::parameter_value::Color> ||
                          std::is_same_v<T, records::parameter_value::Timeframe>)
                return x.value;
            else
                return x.value;
        },
        static_cast<const records::ParameterValue::variant&>(v));
}

// These are the numbers apply_overrides stores in look.type; 0 and any number not listed come out
// as a line.
const char* display_type_text(int t) {
    switch (t) {
        case 1: return "histogram";
        case 2: return "arrows";
        case 3: return "dots";
        case 4: return "candles";
        default: return "line";
    }
}

// The part of the source key after its last dot: "macd.signal" gives "signal", a key without a dot
// is used whole, and without a source key the buffer's name serves.
std::string buffer_key(const records::BufferDisplaySettings& b) {
    if (!b.source_key) return b.name;
    auto dot = b.source_key->rfind('.');
    return dot == std::string::npos ? *b.source_key : b.source_key->substr(dot + 1);
}

// The strategy's own renaming of an internal indicator's buffer.
void apply_proxy(SeriesLook& look, const std::vector<records::ProxyBufferMapping>& mappings,
                 const std::string& internal_name, const records::BufferDisplaySettings& b) {
    for (const auto& m : mappings) {
        if (m.proxy_name != internal_name) continue;
        // A mapping applies by buffer index; one with index -1 applies instead when its settings
        // and the buffer have the same key. The first match ends the search.
        if (m.buffer_index != b.index && !(m.buffer_index == -1 && buffer_key(m.settings) == buffer_key(b))) continue;
        look.name = m.settings.name;
        look.color = m.settings.color;
        look.width = m.settings.width;
        look.style = m.settings.style;
        look.type = static_cast<int>(m.settings.buffer_type);
        return;
    }
}

// The display settings the interface sent for this series, by name.
void apply_overrides(SeriesLook& look, const nlohmann::json& settings, const std::string& buffer_name) {
    // Settings of an unexpected shape are passed over without an error, and the look keeps what it
    // had.
    if (!settings.is_object()) return;
    auto buffers = settings.find("buffers");
    if (buffers == settings.end() || !buffers->is_array()) return;
    for (const auto& e : *buffers) {
        if (!e.is_object()) continue;
        auto name = e.find("name");
        // An entry may name the series by its current name, which apply_proxy may have changed, or
        // by the buffer name passed in.
        if (name == e.end() || !name->is_string() || (*name != look.name && *name != buffer_name)) continue;
        // Looks a setting up under two spellings. The first one present wins even if its value
        // then has the wrong type; the second is not tried in that case.
        auto first = [&](const char* a, const char* b) -> const nlohmann::json* {
            if (auto it = e.find(a); it != e.end()) return &*it;
            if (b)
                if (auto it = e.find(b); it != e.end()) return &*it;
            return nullptr;
        };
        if (auto v = first("color", nullptr); v && v->is_string()) look.color = v->get<std::string>();
        if (auto v = first("width", "lineWidth"); v && v->is_number()) look.width = v->get<double>();
        if (auto v = first("style", "lineStyle"); v && v->is_string()) look.style = v->get<std::string>();
        // A type text that is not in the list leaves look.type unchanged.
        if (auto v = first("type", "displayType"); v && v->is_string()) {
            const auto t = v->get<std::string>();
            if (t == "line") look.type = 0;
            else if (t == "histogram") look.type = 1;
            else if (t == "arrow" || t == "arrows") look.type = 2;
            else if (t == "dot" || t == "dots") look.type = 3;
            else if (t == "candle" || t == "candles") look.type = 4;
        }
        // Unsigned values beyond the signed 64-bit range are ignored; others keep their low 32
        // bits, so 4294967297 would become 1.
        if (auto v = first("arrow_code", "arrowCode");
            v && v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX))
            look.arrow = static_cast<std::int32_t>(v->get<std::int64_t>());
        // Only the first entry with a matching name counts; later ones for the same series are not
        // read.
        return;
    }
}

}  // namespace detail

using namespace detail;

// What follows the last double underscore: "a__b__rsi" gives "rsi", and an id without one is
// returned whole.
std::string display_name(std::string_view id) {
    auto pos = id.rfind("__");
    return std::string(pos == std::string_view::npos ? id : id.substr(pos + 2));
}

// SHA-256 over the path and then each parameter's name and JSON text, as 64 lower-case hex digits.
// resolve_strategy puts it into the instance key, so a changed parameter leads to a new instance.
// Parameters that are not an object add nothing to the hash.
std::string parameter_hash(std::string_view tbc_path, const nlohmann::json& parameters) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, tbc_path.data(), tbc_path.size());
    if (parameters.is_object())
        for (const auto& [name, value] : parameters.items()) {  // std::map: byte order of the names
            // With the replace handler, invalid UTF-8 in a value is written as the replacement
            // character; the default handler would throw here.
            const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            EVP_DigestUpdate(ctx, name.data(), name.size());
            EVP_DigestUpdate(ctx, text.data(), text.size());
        }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

void round_prices(records::OrderRequest& r, std::int32_t digits) {
    // Each pointer leads to an optional, so `*p` asks whether a price is set and `**p` is the
    // price. Prices that are not set stay unset.
    for (auto* p : {&r.price, &r.stop_loss, &r.take_profit, &r.new_price, &r.new_stop_loss, &r.new_take_profit})
        if (*p) **p = round_to(**p, digits);
}

// --- Registry ---------------------------------------------------------------

std::expected<bool, std::string> StrategyRegistry::add(std::string symbol, std::string timeframe,
                                                       StrategyRequest request) {
    std::unique_lock lock(mutex_);
    // The id is copied into the key, not moved, because the request is stored whole a few lines
    // below.
    auto key = std::make_tuple(std::move(symbol), std::move(timeframe), request.instance_id);
    const bool known = map_.contains(key);
    // The limit concerns new keys only: with the registry full, a strategy already in it can still
    // be registered again with other parameters.
    if (!known && map_.size() >= kMaxStrategies)
        return std::unexpected(fmt::format(
            "Maximum limit of {} active strategies reached. Please delete an active strategy before adding a new one.",
            kMaxStrategies));
    map_[std::move(key)] = std::move(request);
    // True only for a key that was not there before; register_strategy announces a strategy on
    // that answer.
    return !known;
}

std::size_t StrategyRegistry::remove_id(std::string_view id) {
    std::unique_lock lock(mutex_);
    // One id can be registered on several symbols and timeframes; all of its entries go, and their
    // number is returned.
    return std::erase_if(map_, [&](const auto& kv) { return std::get<2>(kv.first) == id; });
}

bool StrategyRegistry::uses_symbol(std::string_view symbol) const {
    // Both sides are normalized for this comparison, unlike in for_symbol, which matches the
    // symbol's text exactly as it was registered.
    const std::string key = normalize_symbol_key(symbol);
    std::shared_lock lock(mutex_);
    for (const auto& [k, request] : map_)
        if (normalize_symbol_key(std::get<0>(k)) == key) return true;
    return false;
}

// A symbol on which the id runs in several timeframes is listed once, in the order of the map's
// keys.
std::vector<std::string> StrategyRegistry::symbols_of(std::string_view id) const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, request] : map_)
        if (std::get<2>(k) == id && std::find(out.begin(), out.end(), std::get<0>(k)) == out.end())
            out.push_back(std::get<0>(k));
    return out;
}

// Returns copies, so the caller can start runs without holding the registry's lock while entries
// are added or removed.
std::vector<StrategyRegistry::Entry> StrategyRegistry::for_symbol(std::string_view symbol) const {
    std::shared_lock lock(mutex_);
    std::vector<Entry> out;
    for (const auto& [key, request] : map_)
        if (std::get<0>(key) == symbol) out.push_back({std::get<0>(key), std::get<1>(key), request});
    return out;
}

std::size_t StrategyRegistry::size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
}

// --- Live instances ---------------------------------------------------------


ExecutorEngine::ExecutorEngine(EngineOptions options, M1Cache& candles, market::SymbolMetadataRegistry& symbols)
    : options_(std::move(options)), candles_(candles), symbols_(symbols) {
    // Hooks the caller has set are kept; only the empty ones get the process-wide task queue, the
    // timer and the system clock in milliseconds.
    if (!options_.post) options_.post = [](std::function<void()> f) { runtime::post_task(std::move(f)); };
    if (!options_.post_after) options_.post_after = detail::post_after_on_timer;
    if (!options_.wall_ms)
        options_.wall_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
}

ExecutorEngine::~ExecutorEngine() { clear_instances(); }

void ExecutorEngine::set_app_handle(AppHandle handle) { app_.set(std::move(handle)); }

void ExecutorEngine::set_loader(StrategyLoader loader) {
    std::lock_guard lock(loader_mutex_);
    loader_ = std::move(loader);
}

void ExecutorEngine::emit(std::string_view name, std::string payload) {
    // When no sink is set, the event is dropped and not kept for later.
    if (auto sink = app_.get()) sink->emit(name, std::move(payload));
}

void ExecutorEngine::emit_log(std::string_view event, std::string_view text_key, std::string text,
                              std::string instance) {
    nlohmann::ordered_json payload;
    payload[std::string(text_key)] = std::move(text);
    payload["instance_id"] = std::move(instance);
    {
        std::lock_guard l(log_mutex_);
        log_queue_.emplace_back(std::string(event), payload.dump());
        // While the flag is set, a drain is posted or running and will take this line too. Posting
        // a second one could let two drains emit lines out of order.
        if (log_draining_) return;
        log_draining_ = true;
    }
    options_.post([this] { drain_logs(); });
}

void ExecutorEngine::drain_logs() {
    for (;;) {
        std::deque<std::pair<std::string, std::string>> lines;
        {
            std::lock_guard l(log_mutex_);
            if (log_queue_.empty()) {
                // The flag falls under the same lock that found the queue empty. A line added just
                // afterwards therefore sees it false and posts a new drain, so none is left lying.
                log_draining_ = false;
                return;
            }
            // The whole queue is taken at once and emitted outside the lock, so scripts can go on
            // logging while the sink works.
            lines.swap(log_queue_);
        }
        for (auto& [event, body] : lines) emit(event, std::move(body));
    }
}

void ExecutorEngine::exit_instance(Live& live) {
    // A call in progress is stopped, so the lock below is not held up by it
    // for a whole deadline; the exit call itself runs unstopped.
    live.stop->store(true, std::memory_order_release);
    const auto lock = live.lock();
    // Lowered only once the lock is ours, which means the interrupted call has returned; left
    // raised, it would stop the exit call as well.
    live.stop->store(false, std::memory_order_release);
    // Read and set under the instance's lock, so exit runs at most once even when two threads end
    // the same instance.
    if (std::exchange(live.ended, true)) return;
    if (live.instance.has_function("exit"))
        (void)live.instance.call("exit", {wasm::Value::make_i32(static_cast<std::int32_t>(wasm::abi::kStateOffset)),
                                          wasm::Value::make_i32(1'024'000)});
}

void ExecutorEngine::clear_instances() {
    std::unordered_map<std::string, std::shared_ptr<Live>> gone;
    {
        std::unique_lock lock(instances_mutex_);
        // The map is emptied in one step and the exit calls follow without its lock, since each
        // may have to wait for a run in progress.
        gone.swap(instances_);
    }
    for (auto& [key, live] : gone) exit_instance(*live);
    std::lock_guard lock(throttle_mutex_);
    throttle_.clear();
}

// The registry is left as it is: registered strategies stay, and their instances are built anew at
// the next run. The exit calls come last and so find the trade and market slots already cleared.
void ExecutorEngine::clear_connection_state() {
    trade_.clear();
    market_.clear();
    candles_.clear();
    clear_instances();
}

std::expected<void, std::string> ExecutorEngine::register_strategy(std::string symbol, std::string timeframe,
                                                                   StrategyRequest request, bool announce) {
    // Kept aside because the request is moved into the registry before the message needs the id.
    const std::string id = request.instance_id;
    auto added = registry_.add(symbol, timeframe, std::move(request));
    if (!added) return std::unexpected(added.error());
    // Registering a known key again replaces its request without a message.
    if (*added && announce)
        emit_log("strategy-log", "msg",
                 fmt::format("Strategy '{}' Executed Successfully on {} {}", display_name(id), symbol, timeframe), id);
    return {};
}

bool ExecutorEngine::has_minute_candles(std::string_view symbol) const {
    const auto list = candles_.get(symbol);
    return list && !list->empty();
}

// Without an entry, the symbol's next candle counts as its first and runs at once; a deferred run
// that finds the entry missing does nothing.
void ExecutorEngine::forget_symbol(std::string_view symbol) {
    std::lock_guard lock(throttle_mutex_);
    throttle_.erase(std::string(symbol));
}

void ExecutorEngine::unregister_strategy(std::string_view instance_id) {
    // Read before the removal, after which the registry could no longer tell which symbols the id
    // was on.
    const auto symbols = registry_.symbols_of(instance_id);
    registry_.remove_id(instance_id);
    std::vector<std::shared_ptr<Live>> gone;
    {
        std::unique_lock lock(instances_mutex_);
        // Every live instance of the id goes, whatever its symbol and timeframe.
        std::erase_if(instances_, [&](const auto& kv) {
            const bool match = kv.second->instance_id == instance_id;
            if (match) gone.push_back(kv.second);
            return match;
        });
    }
    for (auto& live : gone) exit_instance(*live);
    // Called after the id has left the registry and its instances have ended, once for each symbol
    // it was on.
    if (options_.symbol_left)
        for (const auto& symbol : symbols) options_.symbol_left(symbol);
    const std::string id(instance_id);
    // The id is captured as an owned string, because the view passed in may be gone by the time
    // the task runs.
    options_.post([this, id] {
        nlohmann::ordered_json log{{"msg", fmt::format("Strategy '{}' Removed.", display_name(id))}, {"instance_id", id}};
        emit("strategy-log", log.dump());
        emit("strategy_purged", nlohmann::json(id).dump());
    });
}

// --- Update path --------------------------------------------------------------

void ExecutorEngine::on_new_m1_candle(std::string_view symbol, const Candle& candle) {
    candles_.append(symbol, candle);
    throttled_update(std::string(symbol));
}

void ExecutorEngine::on_forming_candle(std::string_view symbol, const Candle& candle) {
    // If the candle does not match the newest held one, the store stays unchanged, yet the update
    // is still requested.
    candles_.update_last(symbol, candle);
    throttled_update(std::string(symbol));
}

void ExecutorEngine::on_history_merged(std::string_view symbol, std::vector<Candle> block) {
    // The answer whether history was replaced is not needed here: strategy_update_task reads the
    // revision together with the list.
    candles_.merge(symbol, std::move(block));
    immediate_update(std::string(symbol));
}

void ExecutorEngine::prune_history(std::string_view symbol, std::size_t keep) {
    candles_.prune(symbol, keep);
    immediate_update(std::string(symbol));
}

void ExecutorEngine::on_history_pruned(std::string_view symbol, std::size_t keep) {
    prune_history(symbol, keep);
    auto list = candles_.get(symbol);
    // The time of the oldest candle left, or 0 when the symbol holds none.
    const std::int64_t first = list && !list->empty() ? list->front().time : 0;
    nlohmann::ordered_json payload{{"symbol", std::string(symbol)}, {"new_first_ts", first}};
    emit("history_pruned", payload.dump());
}

// Runs at once if the last start is long enough ago, otherwise leaves one deferred run for the
// latest candle. With a throttle of 100 ms and candles at 0, 30 and 60, the first runs at once and
// the others schedule calls for 130 and 160 with numbers 1 and 2. At 130 the entry holds 2, so
// that call gives up; the one at 160 runs.
void ExecutorEngine::throttled_update(std::string symbol) {
    const auto now = options_.now();
    std::uint64_t pending = 0;
    {
        std::lock_guard lock(throttle_mutex_);
        // A new entry is dated one millisecond more than the throttle into the past, so the first
        // candle of a symbol passes the test below.
        auto [it, fresh] = throttle_.try_emplace(symbol, ThrottleEntry{now - options_.throttle - std::chrono::milliseconds(1), 0});
        auto& e = it->second;
        if (now - e.last_start < options_.throttle) {
            pending = ++e.pending;
        } else {
            e.last_start = now;
            // Scheduled calls carry numbers from 1 upwards, so 0 makes those still waiting give
            // up: this run already covers their candles.
            e.pending = 0;
        }
    }
    if (pending != 0) {
        options_.post_after(options_.throttle, [this, symbol, pending] { deferred_update(symbol, pending); });
        return;
    }
    options_.post([this, symbol] { run_symbol(symbol); });
}

void ExecutorEngine::deferred_update(std::string symbol, std::uint64_t pending) {
    {
        std::lock_guard lock(throttle_mutex_);
        auto it = throttle_.find(symbol);
        // Another number means that a later candle scheduled its own call or that a run has
        // started since, so this call has nothing left to do.
        if (it == throttle_.end() || it->second.pending != pending) return;
        it->second.last_start = options_.now();
        it->second.pending = 0;
    }
    run_symbol(symbol);
}

void ExecutorEngine::immediate_update(std::string symbol) {
    {
        std::lock_guard lock(throttle_mutex_);
        // Dates the last start back beyond the throttle and drops the waiting count, so the run
        // after a merge or prune is not delayed and the next candle is not held back by it either.
        throttle_[symbol] = ThrottleEntry{options_.now() - options_.throttle - std::chrono::milliseconds(1), 0};
    }
    options_.post([this, symbol] { run_symbol(symbol); });
}

void ExecutorEngine::run_symbol(const std::string& symbol) {
    // A hook, when set, takes the place of the strategy tasks for this symbol; nothing is posted
    // from here then.
    if (options_.symbol_update) {
        options_.symbol_update(symbol);
        return;
    }
    spawn_strategy_updates(symbol);
}

void ExecutorEngine::spawn_strategy_updates(const std::string& symbol) {
    for (auto& entry : registry_.for_symbol(symbol))
        options_.post([this, entry = std::move(entry)] {
            strategy_update_task(entry.symbol, entry.timeframe, entry.request);
        });
}

void ExecutorEngine::strategy_update_task(const std::string& symbol, const std::string& timeframe,
                                          const StrategyRequest& request) {
    // List and revision come from one locked read. Read one after the other, a merge in between
    // could pair old candles with the new revision.
    auto [list, revision] = candles_.held(symbol);
    if (!list || list->empty()) return;
    // A timeframe text that is not recognised is treated as one minute.
    const auto minutes = timeframe_to_minutes(timeframe).value_or(1);
    // A minute strategy reads the store's list where it is, held unchanged
    // for the run; longer timeframes are folded from it.
    std::vector<Candle> folded;
    if (minutes != 1)
        folded = options_.fold ? options_.fold(symbol, timeframe, list, revision) : aggregate_candles(*list, minutes);
    // The span only points into `list` or `folded`; both are locals that live until the run has
    // returned.
    const std::span<const Candle> bars = minutes == 1 ? std::span<const Candle>(*list) : std::span<const Candle>(folded);
    auto result = run_strategy(symbol, timeframe, request, bars, revision);
    if (!result) {
        // The candle path stays silent, except that a strategy stopped by its
        // deadline is told and ended: run again at the next candle it would
        // only take the same time again. So is one whose calls keep failing.
        if (result.error().find("exceeded its deadline") != std::string::npos) {
            emit_log("strategy-log", "msg",
                     fmt::format("Strategy '{}' stopped: {}", display_name(request.instance_id), result.error()),
                     request.instance_id);
            // Removes the id from all its symbols and timeframes, not only from the one whose run
            // failed.
            unregister_strategy(request.instance_id);
        } else if (result.error().starts_with("The strategy was stopped: ")) {
            // The error's own prefix is cut off, since the message already says that the strategy
            // stopped.
            emit_log("strategy-log", "msg", fmt::format("Strategy '{}' stopped: {}", display_name(request.instance_id),
                                                        result.error().substr(std::string_view("The strategy was stopped: ").size())),
                     request.instance_id);
            unregister_strategy(request.instance_id);
        }
        // Other failures leave the strategy registered, and the next candle tries it again.
        return;
    }
    emit("strategy_update", result->dump());
}

// --- Strategy run -------------------------------------------------------------

wasm::HostBodyFactory make_market_host_bodies(const wasm::HostContextHandle& ctx,
                                              market::SymbolMetadataRegistry& symbols,
                                              ConnectionSlot<StrategyTradeManager>& trade,
                                              ConnectionSlot<StrategyMarket>& market);

wasm::HostBodyFactory ExecutorEngine::market_host_bodies(const wasm::HostContextHandle& ctx) {
    return make_market_host_bodies(ctx, symbols_, trade_, market_);
}

wasm::HostBodyFactory make_strategy_host_bodies(const wasm::HostContextHandle& ctx, std::string instance_id,
                                                market::SymbolMetadataRegistry& symbols,
                                                ConnectionSlot<StrategyTradeManager>& trade,
                                                ConnectionSlot<StrategyMarket>& market,
                                                std::function<void(std::string)> refuse);

// Gives the running instance for the key, or builds one, and returns null with `error` set when
// that fails. The usual case needs only the shared lock.
std::shared_ptr<ExecutorEngine::Live> ExecutorEngine::instance_for(const std::string& key, const std::string& symbol,
                                                                   const std::string& timeframe,
                                                                   const std::string& instance_id,
                                                                   const std::shared_ptr<const LoadedStrategy>& loaded,
                                                                   std::string& error) {
    std::shared_ptr<Live> old;
    {
        std::shared_lock lock(instances_mutex_);
        auto it = instances_.find(key);
        // A module loaded again with equal wasm counts as the same one, so the instance and its
        // state are kept.
        if (it != instances_.end() && (it->second->loaded == loaded || it->second->loaded->wasm == loaded->wasm)) return it->second;
    }
    std::unique_lock lock(instances_mutex_);
    // Looked up again because another thread may have built the instance between the two locks.
    // From here the exclusive lock is held through compiling and instantiating, so a key is never
    // built twice at the same time.
    if (auto it = instances_.find(key); it != instances_.end()) {
        if ((it->second->loaded == loaded || it->second->loaded->wasm == loaded->wasm)) return it->second;
        old = it->second;  // a rebuilt module replaces the running one
    }
    auto module = wasm::wasm_engine().compile(loaded->wasm);
    if (!module) {
        error = fmt::format("Failed to compile Strategy WASM module: {}", module.error());
        return nullptr;
    }
    auto live = std::make_shared<Live>();
    live->loaded = loaded;
    live->instance_id = instance_id;
    live->symbol = symbol;
    live->timeframe = timeframe;
    live->context = wasm::make_host_context(symbol, timeframe, std::nullopt);
    // Only the sub-indicator functions and the reads of other timeframes use
    // the bars handed to the bridge: a module that imports none of them is
    // spared the copy of its window at every restart.
    const bool binds = std::ranges::any_of(module->imports(), [](const wasm::ImportDesc& d) {
        return d.name.starts_with("host_native_") || d.name.starts_with("host_custom_") ||
               d.name.starts_with("host_series_");
    });
    if (binds) live->bridge_bars = options_.bridge_bars;
    // One value for each declared display buffer, plus the fixed number of global state values.
    live->grid_size = loaded->metadata.display_settings.buffers.size() + wasm::abi::kGlobalStateValues;
    live->store.set_call_timeout(options_.call_deadline);
    // A back-test's engine stops every call at once with its run; a live
    // instance is stopped when it is ended.
    live->store.set_stop_flag(options_.stop ? options_.stop : live->stop);
    auto ctx = live->context;
    // Output of a context that belongs to an account is collected in its output_log with a time
    // stamp; otherwise it goes to the app as an event. Sounds go to the app in both cases.
    auto sink = [this, ctx](const wasm::ScriptOutput& out) {
        static constexpr const char* kEvents[] = {"strategy-log", "strategy-alert", "strategy-sound", "strategy-notify"};
        // Used as the index into kEvents, so the order of the table must follow the order of
        // OutputKind.
        const auto kind = static_cast<std::size_t>(out.kind);
        if (out.kind != wasm::OutputKind::Sound) {
            std::unique_lock lock(ctx->mutex);
            if (ctx->account_id) {
                ctx->output_log.push_back({out.text, out.kind == wasm::OutputKind::Alert ? "warn" : "info",
                                           out.kind == wasm::OutputKind::Alert    ? "Alert"
                                           : out.kind == wasm::OutputKind::Notify ? "Notify"
                                                                                  : "Print",
                                           options_.wall_ms()});
                return;
            }
        }
        emit_log(kEvents[kind], out.kind == wasm::OutputKind::Sound ? "sound" : "msg", out.text, out.instance);
    };
    // Refused trades take the same two ways as script output: the account's log as a warning, or a
    // strategy-log event carrying this instance's id.
    auto refuse = [this, ctx, instance_id](std::string reason) {
        std::unique_lock lock(ctx->mutex);
        if (ctx->account_id) {
            ctx->output_log.push_back({reason, "warn", "Trade", options_.wall_ms()});
            return;
        }
        // Released before emit_log, so the context is not locked while the message is queued and a
        // drain posted.
        lock.unlock();
        emit_log("strategy-log", "msg", std::move(reason), instance_id);
    };
    wasm::Linker linker;
    auto bodies = make_strategy_host_bodies(ctx, instance_id, symbols_, trade_, market_, refuse);
    if (options_.sub_indicator_bodies) bodies = wasm::chain_bodies(std::move(bodies), options_.sub_indicator_bodies(ctx));
    if (auto r = wasm::build_strategy_linker(linker, instance_id, ctx, sink, bodies); !r) {
        // Failures up to the point where the map is written leave it untouched: an older instance
        // under this key stays in place and is not ended.
        error = r.error();
        return nullptr;
    }
    auto instance = linker.instantiate(live->store, *module);
    if (!instance) {
        error = fmt::format("WASM Instantiate Error: {}", instance.error());
        return nullptr;
    }
    live->instance = std::move(*instance);
    (void)wasm::abi::ensure_memory_pages(live->instance, wasm::abi::kStrategyMemoryPages);
    // Overwrites an older instance under the same key; `old` still holds that one for its exit
    // call below.
    instances_[key] = live;
    // New parameters start a new instance; the one they replace ends.
    std::vector<std::shared_ptr<Live>> replaced;
    std::erase_if(instances_, [&](const auto& kv) {
        // Same id, symbol and timeframe under another key means that the path or the parameters
        // differ, since the hash is the key's only other part.
        const bool same = kv.first != key && kv.second->instance_id == instance_id && kv.second->symbol == symbol &&
                          kv.second->timeframe == timeframe;
        if (same) replaced.push_back(kv.second);
        return same;
    });
    // exit_instance may wait for a run in progress, and with the map still locked every other
    // strategy would wait along with it.
    lock.unlock();
    if (old) exit_instance(*old);
    for (auto& r : replaced) exit_instance(*r);
    return live;
}

std::expected<ExecutorEngine::Resolved, std::string> ExecutorEngine::resolve_strategy(const std::string& symbol,
                                                                                      const std::string& timeframe,
                                                                                      const StrategyRequest& request) {
    StrategyLoader loader;
    {
        std::lock_guard lock(loader_mutex_);
        // Copied out so that the load itself, which may take long, does not hold the lock
        // set_loader needs.
        loader = loader_;
    }
    if (!loader) return std::unexpected("No strategy loader");
    auto loaded = loader(request.tbc_path);
    if (!loaded) return std::unexpected(loaded.error());
    // Checked before an instance is sought, so an indicator module is neither compiled nor entered
    // in the map.
    if (!(*loaded)->is_strategy) return std::unexpected("Expected strategy module but found indicator");
    // For EURUSD, 5m and the id x1 the key is EURUSD_5m_x1_ followed by the 64 hex digits of the
    // hash.
    const std::string key = fmt::format("{}_{}_{}_{}", symbol, timeframe, request.instance_id,
                                        parameter_hash(request.tbc_path, request.parameters));
    std::string error;
    auto live = instance_for(key, symbol, timeframe, request.instance_id, *loaded, error);
    if (!live) return std::unexpected(error);
    // Hands back what the loader gave just now. The instance may still refer to an earlier load
    // whose wasm is equal, so the two need not be the same object.
    return Resolved{std::move(*loaded), std::move(live)};
}

}  // namespace zz::executor

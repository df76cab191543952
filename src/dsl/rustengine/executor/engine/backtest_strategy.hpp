#pragma once
// The lean way through a strategy for a back-test, which runs one strategy
// instance on every synthetic tick: everything a run looks up (module,
// instance, symbol record, exports, parameter values) is resolved once, and a
// run does what ExecutorEngine::run_strategy does with the same bars (the same
// instance and its state, the same writes into the module's memory, the same
// calls) without building JSON or allocating once warm. The run's summary is
// written as text only when it is wanted.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "dsl/rustengine/executor/engine/engine.hpp"

namespace zz::records::json {
class JsonWriter;
}

namespace zz::executor {

class BacktestStrategy {
public:
    ~BacktestStrategy();
    BacktestStrategy(const BacktestStrategy&) = delete;
    BacktestStrategy& operator=(const BacktestStrategy&) = delete;

    // One run over the bars (oldest first), failing with run_strategy's texts.
    // `settled`: the caller vouches that a bar, once it is no longer the
    // newest, keeps its values while it stays in the window (the window only
    // loses bars at its front and gains them at its end). A run that starts
    // the module over then writes the bars it already wrote from its own
    // copy of them instead of gathering every field again.
    [[nodiscard]] std::expected<void, std::string> run(std::span<const Candle> bars, bool settled = false);

    // A run in parts, for a caller that makes the tick call itself among
    // others in one entry of the module (wasm::Instance::call_each), with
    // the module's memory at hand: prepare_tick does what run() does before
    // its tick call (the bars written into `memory`) and names the call;
    // then tick_made (with the memory as the call left it) or tick_failed
    // (the text run() would fail with). Empty where the run starts the
    // module over, which takes more than the tick call: run() then.
    struct TickCall {
        wasm::ExportFunc func;
        std::span<const wasm::Value> args;  // valid until the next run
    };
    [[nodiscard]] std::expected<std::optional<TickCall>, std::string> prepare_tick(std::span<const Candle> bars,
                                                                                 bool settled,
                                                                                 std::span<std::uint8_t> memory);
    void tick_made(std::span<const Candle> bars, std::span<const std::uint8_t> memory);
    [[nodiscard]] std::string tick_failed(const std::string& error) const;
    // The instance the calls are made in.
    wasm::Instance& instance();

    // The summary of the last successful run, as run_strategy answers it,
    // written as one value with the keys of every object in ascending order.
    // `reduced` keeps only the last value of each series and the last
    // timestamp.
    void write_summary(records::json::JsonWriter& w, bool reduced) const;
    // The same text appended to `out`.
    void append_summary(std::string& out, bool reduced) const;
    // From now on every summary asked for is reduced: a run reads only the
    // newest value of each plotted buffer out of the module, not the whole
    // window (a full summary then has only those). Off until told.
    void read_newest_only(bool on);

    // Keeps the instance's runtime entered on the thread that made it while
    // it lives, so the runs of a playback do not each enter and leave it;
    // other threads wait for the instance meanwhile. Ends on that thread,
    // before the BacktestStrategy.
    class Hold {
    public:
        Hold();
        Hold(Hold&&) noexcept;
        Hold& operator=(Hold&&) noexcept;
        ~Hold();

    private:
        friend class BacktestStrategy;
        struct Scope;
        std::unique_ptr<Scope> scope_;
    };
    [[nodiscard]] Hold hold();

    struct Impl;

private:
    friend class ExecutorEngine;
    explicit BacktestStrategy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zz::executor

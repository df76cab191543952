// The editor's two per-keystroke requests on a 5,000-line file, through the
// dispatcher as the interface sends them: diagnostics and completions, with
// the front end's trace lines off and on (written to /dev/null). Each request
// runs the whole front end and the checker afresh; the aim is under 50 ms a
// request with the trace lines off.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands/invoke.hpp"
#include "dsl/semantic/text.hpp"
#include "ide/commands.hpp"
#include "semantic/big_program.hpp"
#include "tools/zz-invoke/script.hpp"

namespace {

using nlohmann::json;

struct Bench {
    zz::commands::Dispatcher d;
    std::string text = zz::bench::big_program();
    zz::AppHandle sink = std::make_shared<zz::RecordingSink>();
    Bench() {
        if (!zz::ide::register_ide_commands(d)) std::abort();
        d.trust_origin(std::string(zz::commands::kInternalOrigin));
    }
};
Bench& bench() {
    static Bench b;
    return b;
}

// Standard output goes to /dev/null while a benchmark runs (the request logs
// a line, and with traces on the front end writes many).
class QuietStdout {
public:
    QuietStdout() : saved_(::dup(1)) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

void run(benchmark::State& state, const char* command, json args) {
    auto& b = bench();
    zz::semantic::set_diagnostics_enabled(state.range(0) != 0);
    QuietStdout quiet;
    for (auto _ : state) {
        auto r = zz::tools::call(b.d, command, args, b.sink);
        if (!r || !r->ok) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(r);
    }
    zz::semantic::set_diagnostics_enabled(false);
}

void BM_IdeDiagnostics5000Lines(benchmark::State& state) {
    run(state, "ide_get_diagnostics", {{"path", "strategies/big.zuve"}, {"content", bench().text}});
}
BENCHMARK(BM_IdeDiagnostics5000Lines)->ArgName("traces")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_IdeCompletions5000Lines(benchmark::State& state) {
    // The cursor after "Symbol." in the last helper.
    run(state, "ide_get_completions",
        {{"path", "strategies/big.zuve"}, {"content", bench().text}, {"line", 4 + 4 + 239 * 20 + 13}, {"column", 28}});
}
BENCHMARK(BM_IdeCompletions5000Lines)->ArgName("traces")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

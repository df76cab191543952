// CPU of the market intake under a streaming feed, beside a plain reader.
//
// The feed is the fake broker in a child process (this program started again
// with --feed), so its own work is not counted: it writes every quote in a
// write of its own, at `range(0)` quotes a second in turn over 1,000 symbols,
// for two seconds a run.
//
//   BM_PlainReader   one thread reads the socket with blocking reads into a
//                    large buffer and decodes every frame: the anchor.
//   BM_ProgramIntake the application as build_application makes it,
//                    connected to the broker with connect_provider: the TCP
//                    link into the session's market manager, with the
//                    manager's batch task running.
//
//   cpu_us_per_quote  process CPU (CLOCK_PROCESS_CPUTIME_ID) from the first
//                     quote of a run to the last one taken in, per quote
//   cpu_core_share    the same CPU over the wall time of the run
//
//   build/bench/zz_app_intake_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/manager/market_manager.hpp"
#include "account/protocol/frame.hpp"
#include "fake_broker.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/demo_script.hpp"

extern char** environ;

namespace {

using namespace zz;
using namespace std::chrono_literals;
namespace bm = records::binary_message;
using Clock = std::chrono::steady_clock;

constexpr int kSymbols = 1000;
constexpr double kRunSeconds = 2.0;

std::string symbol_name(int i) { return fmt::format("SYM{:03}", i % kSymbols); }

// The prices of run `round`: every quote of the run but the last at one bid,
// the last at a bid of its own, by which the reader knows the run is in.
double run_bid(int round) { return 1.0 + (round % 5000) * 0.00001; }
double last_bid(int round) { return 2.0 + (round % 5000) * 0.00001; }

// ---- the feed (child process) -----------------------------------------------------

// Reads "<rate> <count> <round>" lines; streams each run and answers "sent".
int run_feed() {
    prctl(PR_SET_TIMERSLACK, 1UL);  // pace single quotes, not bursts of the timer's slack
    fakebroker::Script script;
    script.login.auth.account_name = "Intake";
    script.login.auth.account_type = "demo";
    script.login.auth.currency = "USD";
    script.login.auth.server = "Intake-Demo";
    script.login.auth.leverage = 100;
    for (int i = 0; i < kSymbols; ++i) script.catalogue.push_back(app::forex_symbol(symbol_name(i)));
    fakebroker::FakeBroker broker(script);
    std::printf("%u\n", broker.port());
    std::fflush(stdout);
    long rate = 0, count = 0;
    int round = 0;
    while (std::scanf("%ld %ld %d", &rate, &count, &round) == 3) {
        const auto start = Clock::now();
        const auto due = [&](long i) {
            return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(i) / rate));
        };
        const std::int64_t now_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::vector<records::BinaryMessage> out;
        long i = 0;
        while (i < count) {
            std::this_thread::sleep_until(due(i));
            out.clear();
            const auto now = Clock::now();
            for (; i < count && due(i) <= now; ++i) {
                const double bid = i + 1 == count ? last_bid(round) : run_bid(round);
                out.push_back(bm::Quote{symbol_name(static_cast<int>(i)), bid, bid + 0.0002, now_ms});
            }
            broker.send_each(out);
        }
        std::printf("sent\n");
        std::fflush(stdout);
    }
    return 0;
}

// The feed process: started with the program's own path, talked to through pipes.
class Feed {
public:
    Feed() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char self[] = "/proc/self/exe";
        char flag[] = "--feed";
        char* argv[] = {self, flag, nullptr};
        const int rc = posix_spawn(&pid_, self, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (rc != 0) throw std::runtime_error(fmt::format("the feed did not start: {}", std::strerror(rc)));
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        unsigned port = 0;
        if (std::fscanf(from_, "%u", &port) != 1) throw std::runtime_error("the feed gave no port");
        port_ = static_cast<std::uint16_t>(port);
    }
    ~Feed() {
        std::fclose(to_);  // the feed ends at the end of its input
        std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }
    std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

    // Starts a run; `sent` waits for its last write.
    void stream(long rate, long count, int round) {
        std::fprintf(to_, "%ld %ld %d\n", rate, count, round);
        std::fflush(to_);
    }
    void sent() {
        char word[16] = {};
        if (std::fscanf(from_, "%15s", word) != 1 || std::string_view(word) != "sent")
            throw std::runtime_error("the feed stopped");
    }

private:
    pid_t pid_ = 0;
    std::uint16_t port_ = 0;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Totals {
    double cpu = 0, wall = 0;
    long quotes = 0;
    void report(benchmark::State& state) const {
        state.counters["cpu_us_per_quote"] = quotes ? cpu / double(quotes) * 1e6 : 0;
        state.counters["cpu_core_share"] = wall > 0 ? cpu / wall : 0;
        state.SetItemsProcessed(quotes);
    }
};

// ---- the anchor -------------------------------------------------------------------

// Blocking reads of the socket on its own thread, every frame decoded.
class PlainReader {
public:
    explicit PlainReader(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(fmt::format("connect failed: {}", std::strerror(errno)));
        thread_ = std::thread([this] { read_all(); });
    }
    ~PlainReader() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    // Waits for the quote at `bid`.
    void wait_for(double bid) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, 60s, [&] { return last_ == bid || failed_; }) || failed_)
            throw std::runtime_error("the plain reader missed a run");
    }

private:
    void read_all() {
        protocol::FrameDecoder decoder;
        for (;;) {
            const auto room = decoder.prepare(65536);
            const ssize_t n = ::read(fd_, room.data(), room.size());
            if (n <= 0) break;
            decoder.commit(static_cast<std::size_t>(n));
            double newest = 0;
            for (;;) {
                auto step = decoder.next();
                if (std::holds_alternative<protocol::FrameDecoder::NeedMore>(step)) break;
                if (std::holds_alternative<std::string>(step)) {
                    std::lock_guard lock(m_);
                    failed_ = true;
                    cv_.notify_all();
                    return;
                }
                if (auto* q = std::get_if<bm::Quote>(&std::get<records::BinaryMessage>(step))) newest = q->bid;
            }
            if (newest >= 2.0) {
                std::lock_guard lock(m_);
                last_ = newest;
                cv_.notify_all();
            }
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    double last_ = 0;
    bool failed_ = false;
};

void BM_PlainReader(benchmark::State& state) {
    const long rate = state.range(0);
    const long count = static_cast<long>(rate * kRunSeconds);
    Feed feed;
    PlainReader reader(feed.port());
    int round = 0;
    // The connection is the feed's newest once a run reaches it.
    feed.stream(1000, 10, ++round);
    feed.sent();
    reader.wait_for(last_bid(round));
    Totals totals;
    for (auto _ : state) {
        const double cpu0 = process_cpu_s();
        const auto t0 = Clock::now();
        feed.stream(rate, count, ++round);
        reader.wait_for(last_bid(round));
        totals.cpu += process_cpu_s() - cpu0;
        totals.wall += std::chrono::duration<double>(Clock::now() - t0).count();
        totals.quotes += count;
        feed.sent();
    }
    totals.report(state);
}
BENCHMARK(BM_PlainReader)->Arg(6000)->Arg(60000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the program ------------------------------------------------------------------

class NullSink final : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

struct Program {
    testing::EnvScope env;
    std::unique_ptr<app::Application> app;
    std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();

    explicit Program(const Feed& feed) {
        app = app::build_application({env.cwd(), env.root() / "app_state.json"});
        if (!app->failed_registrations.empty()) throw std::runtime_error("commands failed to register");
        auto r = tools::call(app->dispatcher, "connect_provider",
                             {{"providerId", "intakebroker"},
                              {"url", feed.address()},
                              {"protocol", "tcp"},
                              {"credentials", {{"account_number", "5001"}, {"password", "pw"}}}},
                             sink);
        if (!r || !r->ok) throw std::runtime_error("connect_provider: " + (r ? r->json : std::string("no reply")));
    }
    ~Program() {
        tools::call(app->dispatcher, "stop_provider", nlohmann::json::object(), sink);
        (void)app->shutdown();
    }
    // Whether the market manager holds `bid` for the symbol of quote `count - 1`;
    // looked at every 10 ms (the look costs far less than the intake).
    bool wait_for(long count, double bid, std::chrono::milliseconds bound) {
        const std::string symbol = symbol_name(static_cast<int>(count - 1));
        const auto until = Clock::now() + bound;
        for (;;) {
            if (auto m = app::active_market_manager(*app->state))
                if (auto p = m->lookup_price(symbol); p && std::abs(p->bid - bid) < 1e-9) return true;
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
};

void BM_ProgramIntake(benchmark::State& state) {
    const long rate = state.range(0);
    const long count = static_cast<long>(rate * kRunSeconds);
    Feed feed;
    Program program(feed);
    int round = 0;
    // Short runs until one reaches the market manager: the link has logged
    // in and taken the catalogue.
    bool ready = false;
    for (int i = 0; i < 60 && !ready; ++i) {
        feed.stream(1000, 10, ++round);
        feed.sent();
        ready = program.wait_for(10, last_bid(round), 1s);
    }
    if (!ready) {
        state.SkipWithError("the program never took a quote in");
        return;
    }
    Totals totals;
    for (auto _ : state) {
        const double cpu0 = process_cpu_s();
        const auto t0 = Clock::now();
        feed.stream(rate, count, ++round);
        if (!program.wait_for(count, last_bid(round), 60s)) {
            state.SkipWithError("a run never reached the market manager");
            return;
        }
        totals.cpu += process_cpu_s() - cpu0;
        totals.wall += std::chrono::duration<double>(Clock::now() - t0).count();
        totals.quotes += count;
        feed.sent();
    }
    totals.report(state);
}
BENCHMARK(BM_ProgramIntake)->Arg(6000)->Arg(60000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--feed") return run_feed();
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

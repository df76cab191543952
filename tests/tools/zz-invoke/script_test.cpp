#include "tools/zz-invoke/script.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace zz::tools {
namespace {

using commands::CallArgs;
using commands::CommandResult;

// A dispatcher whose `stop_provider` answers at once and emits its event
// from the background afterwards, as a command that starts work does.
commands::Dispatcher emitting_dispatcher() {
    commands::Dispatcher d;
    d.manage(std::make_shared<int>(0));
    EXPECT_TRUE(d.bind_async("stop_provider", [](CallArgs a, std::function<void(CommandResult)> done) {
        done(commands::ok_json(nullptr));
        runtime::post_task([app = a.app()] { app->emit("provider_stopped", "{\"id\":1}"); });
    }));
    EXPECT_TRUE(d.bind("get_panel_sizes", [](const CallArgs&) { return commands::ok_json(0.00001); }));
    return d;
}

struct Run {
    int code;
    std::vector<std::string> lines;
};

Run run(const std::string& script) {
    auto d = emitting_dispatcher();
    std::istringstream in(script);
    std::mutex m;
    Run r{0, {}};
    r.code = run_script(in, d, [&](const std::string& line) {
        std::lock_guard lock(m);
        r.lines.push_back(line);
    });
    EXPECT_TRUE(runtime::drain(std::chrono::seconds(30)));
    return r;
}

TEST(Script, StepsRepliesEventsAndWaits) {
    struct Case {
        const char* name;
        std::string script;
        int code;
        std::vector<std::string> lines;
        // The first lines in either order: a reply and an event the body
        // started race each other.
        std::size_t unordered = 0;
    };
    const std::vector<Case> cases = {
        {"a reply, then its event waited for",
         "{\"invoke\":\"stop_provider\"}\n\n{\"wait\":\"provider_stopped\",\"timeout_ms\":30000}\n"
         "{\"invoke\":\"get_panel_sizes\",\"args\":{}}\n",
         0,
         {"{\"command\":\"stop_provider\",\"ok\":true,\"value\":null}",
          "{\"event\":\"provider_stopped\",\"payload\":{\"id\":1}}", "{\"wait\":\"provider_stopped\",\"ok\":true}",
          "{\"command\":\"get_panel_sizes\",\"ok\":true,\"value\":0.00001}"},
         2},
        {"a wait that times out ends the script",
         "{\"wait\":\"never\",\"timeout_ms\":1}\n{\"invoke\":\"get_panel_sizes\"}\n",
         1,
         {"{\"wait\":\"never\",\"ok\":false,\"error\":\"no never event within 1 ms\"}"}},
        {"an unknown command and an unbound one",
         "{\"invoke\":\"no\\\"such\"}\n{\"invoke\":\"get_active_backtest\"}\n{\"sleep_ms\":0}\n",
         0,
         {"{\"command\":\"no\\\"such\",\"ok\":false,\"error\":\"Command no\\\"such not found\"}",
          "{\"command\":\"get_active_backtest\",\"ok\":false,\"error\":\"Command get_active_backtest is not "
          "available in this build\"}"}},
        {"a line that is not a step", "{\"invoke\":\"get_panel_sizes\"}\n[1]\n", 2,
         {"{\"command\":\"get_panel_sizes\",\"ok\":true,\"value\":0.00001}"}},
        {"an object without a step", "{\"wait\":5}\n", 2, {}},
    };
    for (const auto& c : cases) {
        auto r = run(c.script);
        auto expected = c.lines;
        if (r.lines.size() >= c.unordered) {
            std::sort(r.lines.begin(), r.lines.begin() + c.unordered);
            std::sort(expected.begin(), expected.begin() + c.unordered);
        }
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.lines, expected) << c.name;
    }
}

TEST(Script, EachWaitTakesItsOwnEvent) {
    // Two events of one name satisfy two waits, not three.
    auto r = run("{\"invoke\":\"stop_provider\"}\n{\"invoke\":\"stop_provider\"}\n"
                 "{\"wait\":\"provider_stopped\",\"timeout_ms\":30000}\n"
                 "{\"wait\":\"provider_stopped\",\"timeout_ms\":30000}\n"
                 "{\"wait\":\"provider_stopped\",\"timeout_ms\":1}\n");
    EXPECT_EQ(r.code, 1);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "{\"wait\":\"provider_stopped\",\"ok\":false,\"error\":\"no provider_stopped event within 1 ms\"}");
}

// A long run prints many events; the sink holds the newest of each name for
// the waits to come, not all of them: a wait still claims one it holds, not
// one it let go.
TEST(Script, HoldsABoundedWindowOfEachName) {
    constexpr std::size_t kWindow = 100;
    auto sink = std::make_shared<ScriptSink>([](const std::string&) {}, true, kWindow);
    commands::Dispatcher d;
    d.manage(std::make_shared<int>(0));
    ASSERT_TRUE(d.bind("stop_provider", [](const CallArgs& a) {
        for (int n = 0; n < 5000; ++n) {
            a.app()->emit("quote", fmt::format("{{\"n\":{}}}", n));
            a.app()->emit("tick", fmt::format("{{\"n\":{}}}", n));
        }
        return commands::ok_json(nullptr);
    }));
    ASSERT_TRUE(d.bind("get_panel_sizes", [sink](const CallArgs&) { return commands::ok_json(static_cast<std::uint64_t>(sink->held())); }));
    std::istringstream in(R"({"invoke":"stop_provider"})" "\n"
                          R"({"invoke":"get_panel_sizes"})" "\n"
                          R"({"wait":"quote","payload":{"n":4999},"timeout_ms":1})" "\n"
                          R"({"wait":"quote","timeout_ms":1})" "\n"
                          R"({"invoke":"get_panel_sizes"})" "\n"
                          R"({"wait":"quote","payload":{"n":0},"timeout_ms":1})" "\n");
    std::mutex m;
    std::vector<std::string> lines;
    const int code = run_script(in, d, sink, [&](const std::string& line) {
        std::lock_guard lock(m);
        if (!line.starts_with(R"({"event")")) lines.push_back(line);
    });
    sink->detach();
    EXPECT_EQ(code, 1);
    const auto held = [](std::size_t n) { return fmt::format(R"({{"command":"get_panel_sizes","ok":true,"value":{}}})", n); };
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"command":"stop_provider","ok":true,"value":null})",
                         held(2 * kWindow),
                         R"({"wait":"quote","ok":true})",
                         R"({"wait":"quote","ok":true})",
                         held(2 * kWindow - 2),
                         R"({"wait":"quote","ok":false,"error":"no quote event within 1 ms"})",
                     }));
}

// Events of a megabyte (back-test batches) are held by their bytes too: the
// newest ones a wait can claim, within the budget, and always the newest one
// even when it alone is over it.
TEST(Script, HoldsABoundedNumberOfBytesOfEachName) {
    constexpr std::size_t kBudget = 10'000;
    ScriptSink sink([](const std::string&) {}, true, ScriptSink::kHeldPerName, kBudget);
    const auto payload = [](int n, std::size_t size) {
        return fmt::format(R"({{"n":{},"pad":"{}"}})", n, std::string(size, 'x'));
    };
    for (int n = 0; n < 500; ++n) sink.emit("batch", payload(n, 1'000));
    EXPECT_LE(sink.held_bytes(), kBudget);
    EXPECT_GE(sink.held(), kBudget / 1'100);
    const auto claims = [&](int n) {
        return sink.wait_for("batch", std::chrono::milliseconds(1), nlohmann::json::parse(payload(n, 1'000)));
    };
    EXPECT_TRUE(claims(499));
    EXPECT_FALSE(claims(0));
    sink.emit("huge", payload(0, 3 * kBudget));
    EXPECT_TRUE(sink.wait_for("huge", std::chrono::milliseconds(1)));
    sink.detach();
}

// An answer to every event of a name runs beside a call that waits for it:
// the waiting call was started with "async" and the script goes on.
TEST(Script, AnswersEventsBesideAWaitingCall) {
    commands::Dispatcher d;
    d.manage(std::make_shared<int>(0));
    auto answered = std::make_shared<std::promise<std::string>>();
    auto seen = answered->get_future().share();
    ASSERT_TRUE(d.bind_async("stop_provider", [](CallArgs a, std::function<void(CommandResult)> done) {
        done(commands::ok_json(nullptr));
        runtime::post_task([app = a.app()] { app->emit("provider_stopped", R"({"id":"run-1","n":2})"); });
    }));
    ASSERT_TRUE(d.bind("request_more_ticks", [answered](const CallArgs& a) {
        answered->set_value(a.text("id"));
        return commands::ok_json(true);
    }));
    std::mutex m;
    std::vector<std::string> lines;
    const std::string answer_line = R"({"command":"request_more_ticks","ok":true,"value":true})";
    const std::string stop_line = R"({"command":"stop_provider","ok":true,"value":null})";
    // The waiting call ends once the answer's reply and the next step's are
    // out (the two are printed on different threads, in either order), so
    // the order of the lines shows that both ran while the call was waiting.
    const auto replies_written = [&] {
        std::lock_guard lock(m);
        return std::find(lines.begin(), lines.end(), answer_line) != lines.end() &&
               std::find(lines.begin(), lines.end(), stop_line) != lines.end();
    };
    ASSERT_TRUE(d.bind_async("get_active_backtest", [seen, replies_written](CallArgs, std::function<void(CommandResult)> done) {
        std::thread([seen, done, replies_written] {
            bool got = seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            for (int i = 0; got && !replies_written() && i < 1000; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            done(commands::ok_json(got ? seen.get() : "timed out"));
        }).detach();
    }));
    const std::string script =
        R"({"on": "provider_stopped", "invoke": "request_more_ticks", "args": {"id": "$payload.id"}})"
        "\n"
        R"({"invoke": "get_active_backtest", "async": true})"
        "\n"
        R"({"invoke": "stop_provider"})"
        "\n";
    std::istringstream in(script);
    const int code = run_script(in, d, [&](const std::string& line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(runtime::drain(std::chrono::seconds(30)));
    std::lock_guard lock(m);
    const auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    const auto answer = at(answer_line);
    const auto waited = at(R"({"command":"get_active_backtest","ok":true,"value":"run-1"})");
    ASSERT_LT(answer, static_cast<std::ptrdiff_t>(lines.size()));
    ASSERT_LT(waited, static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_LT(answer, waited);
    EXPECT_LT(at(stop_line), waited);
}

// Answers still running when the last step is done are waited for and
// printed before the run returns; events of the program after it print
// nothing through the caller's printer, which may be gone by then.
TEST(Script, NothingPrintsThroughTheCallerAfterTheRun) {
    commands::Dispatcher d;
    d.manage(std::make_shared<int>(0));
    auto sink_seen = std::make_shared<std::promise<AppHandle>>();
    auto later = sink_seen->get_future();
    ASSERT_TRUE(d.bind_async("stop_provider", [sink_seen](CallArgs a, std::function<void(CommandResult)> done) {
        sink_seen->set_value(a.app());
        a.app()->emit("provider_stopped", R"({"id":"a"})");
        done(commands::ok_json(nullptr));
    }));
    std::atomic<int> answering{0};
    ASSERT_TRUE(d.bind_async("request_more_ticks", [&answering](CallArgs, std::function<void(CommandResult)> done) {
        ++answering;
        std::thread([done, &answering] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done(commands::ok_json(true));
            --answering;
        }).detach();
    }));
    std::mutex m;
    std::vector<std::string> lines;
    std::atomic<bool> returned{false};
    std::atomic<int> after{0};
    std::istringstream in(R"({"on": "provider_stopped", "invoke": "request_more_ticks", "args": {"id": "$payload.id"}})" "\n"
                          R"({"invoke": "stop_provider"})" "\n");
    const int code = run_script(in, d, [&](const std::string& line) {
        if (returned) ++after;
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    returned = true;
    EXPECT_EQ(code, 0);
    {
        std::lock_guard lock(m);
        EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"command":"request_more_ticks","ok":true,"value":true})"),
                  lines.end())
            << "the answer in flight at the end is printed before the run returns: " << fmt::format("{}", fmt::join(lines, "\n"));
    }
    // The program emits again after the run: its answer is not called, nothing prints.
    auto app = later.get();
    app->emit("provider_stopped", R"({"id":"b"})");
    EXPECT_TRUE(runtime::drain(std::chrono::seconds(30)));
    for (int i = 0; i < 100 && answering > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(after, 0);
}

TEST(Script, AnAnswerWithoutAnEventNameIsNotAStep) {
    commands::Dispatcher d;
    std::istringstream in(R"({"on": 5, "invoke": "stop_provider"})" "\n");
    EXPECT_EQ(run_script(in, d, [](const std::string&) {}), 2);
}

}  // namespace
}  // namespace zz::tools

// The examples of the trader's guide to the strategy language
// (docs/strategy-language.md), through the application's own compile path.
//
// Every fenced block of the guide whose info string is `zuve` is a complete
// program: it is compiled as it stands, all the way to a WebAssembly module,
// and a block that does not compile fails with its place in the guide and the
// compiler's findings. A `zuve-error` block shows a mistake: it must be
// refused, with the message the guide quotes on the next line ("> message").
// Any other `zuve...` fence is a fault of the guide, so nothing it shows as
// code escapes the compiler. A `zuve` block followed (before the next program
// or heading) by a line "It prints:" and a `text` block is also back-tested
// over the guide's example candles (its `candles` block) and what it prints
// is compared line by line with that text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "data/chart/loopback_http.hpp"
#include "records/indicator_requests.hpp"
#include "support/env_scope.hpp"
#include "tester/support.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/script_support.hpp"

namespace zz::app {
namespace {
using nlohmann::json;

const std::filesystem::path kGuide = std::filesystem::path(ZZ_SOURCE_DIR) / "docs" / "strategy-language.md";
constexpr std::int64_t kMinute = 60'000;

bool have_rustc() {
    return std::filesystem::exists("/usr/bin/rustc") && std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown");
}

// One program of the guide.
struct Example {
    std::string name;     // for the test's name: the heading and the line
    std::string heading;  // the nearest heading above it
    std::size_t line = 0; // of its first line of code in the guide
    std::string source;
    std::optional<std::vector<std::string>> prints;  // what the guide says it prints
    std::optional<std::string> refused_with;  // a mistake: the message the guide quotes
    std::string problem;  // the guide itself could not be read as expected
};
void PrintTo(const Example& e, std::ostream* os) { *os << "the program under \"" << e.heading << "\""; }

// The guide's example candles: one-minute bars of one day, and the part of
// them a back-test replays (the ones before it are its history).
struct Candles {
    std::vector<std::array<double, 5>> bars;  // time (ms), open, high, low, close
    std::int64_t from = 0, to = 0;
    std::string problem;
};

std::vector<std::string> guide_lines() {
    std::ifstream in(kGuide);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t k = 0;
    while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
    return s.substr(k);
}

std::string identifier(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

std::vector<Example> examples() {
    const auto lines = guide_lines();
    if (lines.empty()) return {Example{.name = "GuideMissing", .problem = fmt::format("cannot read {}", kGuide.string())}};
    std::vector<Example> out;
    std::string heading;
    // The fence at `k` opens a block: its text and the line after its end.
    const auto block = [&](std::size_t k) {
        std::string text;
        std::size_t j = k + 1;
        for (; j < lines.size() && trim(lines[j]) != "```"; ++j) text += lines[j] + "\n";
        return std::pair{text, j + 1};
    };
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string l = trim(lines[k]);
        if (l.starts_with("#") && !l.starts_with("#!")) heading = trim(l.substr(l.find_first_not_of('#')));
        if (!l.starts_with("```")) continue;
        const std::string info = trim(l.substr(3));
        auto [text, after] = block(k);
        if (info == "zuve") {
            Example e{.name = fmt::format("{}_line{}", identifier(heading), k + 2), .heading = heading, .line = k + 2,
                      .source = text};
            // "It prints:" and its text block, before the next program or heading.
            for (std::size_t j = after; j < lines.size(); ++j) {
                const std::string m = trim(lines[j]);
                if (m.starts_with("#") || m == "```zuve") break;
                if (m != "It prints:") continue;
                std::size_t f = j + 1;
                while (f < lines.size() && trim(lines[f]).empty()) ++f;
                if (f >= lines.size() || trim(lines[f]) != "```text") {
                    e.problem = fmt::format("line {}: \"It prints:\" is not followed by a ```text block", j + 1);
                    break;
                }
                std::vector<std::string> printed;
                std::istringstream said(block(f).first);
                for (std::string p; std::getline(said, p);) printed.push_back(p);
                e.prints = printed;
                break;
            }
            out.push_back(std::move(e));
        } else if (info == "zuve-error") {
            Example e{.name = fmt::format("{}_mistake_line{}", identifier(heading), k + 2), .heading = heading,
                      .line = k + 2, .source = text};
            std::size_t q = after;
            while (q < lines.size() && trim(lines[q]).empty()) ++q;
            if (q < lines.size() && trim(lines[q]).starts_with("> ")) e.refused_with = trim(trim(lines[q]).substr(2));
            else e.problem = fmt::format("the mistake at guide line {} is not followed by \"> \" and its message", k + 2);
            out.push_back(std::move(e));
        } else if (info.starts_with("zuve")) {
            out.push_back(Example{.name = fmt::format("{}_line{}", identifier(heading), k + 2), .heading = heading,
                                  .line = k + 2,
                                  .problem = fmt::format("guide line {}: the fence ```{} is neither ```zuve nor ```zuve-error",
                                                         k + 1, info)});
        }
        k = after - 1;
    }
    if (out.empty()) return {Example{.name = "NoPrograms", .problem = fmt::format("{} holds no ```zuve block", kGuide.string())}};
    return out;
}

// The `candles` block: "day YYYY-MM-DD", a "time open high low close" row
// of titles, one row per minute, and "replay from HH:MM to HH:MM".
Candles guide_candles() {
    Candles c;
    const auto lines = guide_lines();
    const auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return trim(l) == "```candles"; });
    if (at == lines.end()) {
        c.problem = "the guide has no ```candles block";
        return c;
    }
    std::int64_t day = -1;
    const auto minute_of = [&](const std::string& hhmm) -> std::int64_t {
        int h = 0, m = 0;
        if (std::sscanf(hhmm.c_str(), "%d:%d", &h, &m) != 2) return -1;
        return day + (h * 60 + m) * kMinute;
    };
    for (auto it = at + 1; it != lines.end() && trim(*it) != "```"; ++it) {
        std::istringstream row(*it);
        std::string first;
        row >> first;
        if (first.empty() || first == "time") continue;
        if (first == "day") {
            int y = 0, mo = 0, d = 0;
            std::string date;
            row >> date;
            if (std::sscanf(date.c_str(), "%d-%d-%d", &y, &mo, &d) == 3) {
                // Days since the epoch of a proleptic Gregorian date.
                const int yy = y - (mo <= 2);
                const int era = (yy >= 0 ? yy : yy - 399) / 400;
                const int yoe = yy - era * 400;
                const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
                const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
                day = (static_cast<std::int64_t>(era) * 146097 + doe - 719468) * 86'400'000;
            }
            continue;
        }
        if (first == "replay") {
            std::string from_word, from, to_word, to;
            row >> from_word >> from >> to_word >> to;
            c.from = minute_of(from);
            c.to = minute_of(to);
            continue;
        }
        std::array<double, 5> bar{static_cast<double>(minute_of(first))};
        for (int k = 1; k < 5; ++k) row >> bar[k];
        if (day < 0 || bar[0] < 0 || !row) {
            c.problem = fmt::format("cannot read the candle row \"{}\"", *it);
            return c;
        }
        c.bars.push_back(bar);
    }
    if (c.bars.empty() || c.from <= 0 || c.to < c.from) c.problem = "the candles block has no candles or no replay line";
    return c;
}

// Records every event and answers each back-test batch as the page does.
class PageSink final : public EventSink {
public:
    void emit(std::string_view name, std::string payload) override {
        json j = json::parse(payload, nullptr, false);
        if (name == "backtest_simulation_batch" && side && j.is_object())
            side->post("request_more_ticks", {{"id", j.value("backtest_id", "")}});
        std::lock_guard l(m_);
        if (name == "backtest_simulation_batch" || name == "chart_data_updated") events_.emplace_back(std::string(name), std::move(j));
        cv_.notify_all();
    }
    bool wait_for(std::string_view name) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(60), [&] {
            return std::any_of(events_.begin(), events_.end(), [&](const auto& e) { return e.first == name; });
        });
    }
    // The lines the strategy printed in the run, in order.
    std::vector<std::string> printed(const std::string& id) {
        std::lock_guard l(m_);
        std::vector<std::string> out;
        for (const auto& [n, b] : events_)
            if (n == "backtest_simulation_batch" && b.value("backtest_id", "") == id)
                for (const auto& f : b["ticks"])
                    for (const auto& line : f["logs"])
                        if (line.value("source", "") == "Print") out.push_back(line["msg"]);
        return out;
    }
    SideCaller* side = nullptr;

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, json>> events_;
};

// One application for the whole guide, its history served from the guide's candles.
struct Rig {
    zz::testing::EnvScope env;
    zz::testing::LoopbackHttp http;
    Candles candles = guide_candles();
    std::unique_ptr<Application> app;
    std::shared_ptr<PageSink> sink = std::make_shared<PageSink>();
    std::unique_ptr<SideCaller> side;
    std::string failure;

    Rig() {
        http.route("/klines", [bars = candles.bars](const std::string& target) {
            using zz::testing::query_value;
            const std::int64_t from = query_value(target, "startTime"), to = query_value(target, "endTime");
            const std::int64_t limit = query_value(target, "limit");
            std::string body = "[";
            std::int64_t n = 0;
            for (const auto& b : bars) {
                const auto t = static_cast<std::int64_t>(b[0]);
                if (t < from || t > to || n >= limit) continue;
                body += fmt::format(R"({}[{},"{}","{}","{}","{}","10"])", n++ ? "," : "", t, b[1], b[2], b[3], b[4]);
            }
            return zz::testing::HttpReply{200, body + "]"};
        });
        app = build_application({env.cwd(), env.root() / "app_state.json"});
        if (!app->failed_registrations.empty()) {
            failure = "the application did not register everything";
            return;
        }
        side = std::make_unique<SideCaller>(app->dispatcher, sink);
        sink->side = side.get();
        if (!candles.problem.empty()) return;
        const auto first = static_cast<std::int64_t>(candles.bars.front()[0]);
        const auto last = static_cast<std::int64_t>(candles.bars.back()[0]);
        const auto count = static_cast<int>((last - first) / kMinute + 1);
        const json loader{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", count}, {"page_size", count},
                          {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", true},
                          {"api_base_url", http.base()}};
        call("rust_chart_data_lazy_loader_create", {{"instanceId", "rust_lazy_loader_BTCUSDT_1m"}, {"config", loader}});
        call("rust_chart_data_lazy_loader_execute_request",
             {{"instanceId", "rust_lazy_loader_BTCUSDT_1m"}, {"fromMs", first}, {"toMs", last}, {"count", count},
              {"dataType", "initial"}});
        if (!sink->wait_for("chart_data_updated")) failure = "the chart of the guide's candles never loaded";
    }
    ~Rig() {
        if (app) {
            EXPECT_TRUE(app->shutdown(std::chrono::seconds(60)));
        }
        if (sink) sink->side = nullptr;
        side.reset();
    }

    // A command's reply: ok and its value, or not ok and its error.
    std::pair<bool, json> call(const char* name, json args) {
        auto r = tools::call(app->dispatcher, name, std::move(args), sink);
        if (!r) return {false, json("no reply")};
        json v = json::parse(r->json, nullptr, false);
        if (!r->ok && v.is_string()) {
            json inner = json::parse(v.get<std::string>(), nullptr, false);
            if (!inner.is_discarded()) v = inner;
        }
        return {r->ok, v};
    }
};

Rig* g_rig = nullptr;

class GuideExample : public ::testing::TestWithParam<Example> {
public:
    static void SetUpTestSuite() {
        if (have_rustc()) g_rig = new Rig();
    }
    static void TearDownTestSuite() {
        delete g_rig;
        g_rig = nullptr;
    }
};

// The compiler's findings, each with its place in the guide.
std::string findings(const Example& e, const json& built) {
    std::string out;
    for (const auto& f : built.value("errors", json::array())) {
        const int line = f.contains("location") ? f["location"].value("line", 0) : 0;
        out += fmt::format("\n  guide line {} (line {} of the program): {}", e.line + std::max(line, 1) - 1, line,
                           f.value("message", f.dump()));
    }
    return out.empty() ? "\n  " + built.dump(2) : out;
}

TEST_P(GuideExample, CompilesAndPrintsWhatTheGuideSays) {
    const Example& e = GetParam();
    ASSERT_TRUE(e.problem.empty()) << e.problem;
    if (!have_rustc()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    ASSERT_NE(g_rig, nullptr);
    ASSERT_TRUE(g_rig->failure.empty()) << g_rig->failure;
    const bool indicator = e.source.find("calculate") != std::string::npos && e.source.find("Tick") == std::string::npos;
    const std::string module = fmt::format("{}/Guide_{}", indicator ? "indicators" : "strategies", e.name);
    auto [ok, built] = g_rig->call("dsl_compile_and_save_rust_code", {{"source", e.source}, {"filePath", module + ".zv"}});
    if (e.refused_with) {
        ASSERT_TRUE(ok) << "the compile command gave no answer for the mistake at guide line " << e.line << ": " << built.dump();
        EXPECT_FALSE(built.value("success", false))
            << "the mistake under \"" << e.heading << "\" (guide line " << e.line << ") compiles";
        const auto errors = built.value("errors", json::array());
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const json& f) {
            return f.value("message", "").find(*e.refused_with) != std::string::npos;
        })) << "the mistake under \"" << e.heading << "\" (guide line " << e.line << ") is not refused with \""
            << *e.refused_with << "\" but with:" << findings(e, built);
        return;
    }
    ASSERT_TRUE(ok && built.value("success", false))
        << "the program under \"" << e.heading << "\" (guide line " << e.line << ") does not compile:" << findings(e, built);
    if (!e.prints) return;

    const Candles& c = g_rig->candles;
    ASSERT_TRUE(c.problem.empty()) << c.problem;
    std::string id = identifier(e.name);  // a run's id has no '_'
    std::erase(id, '_');
    auto config = tester::test::config(id, c.from, c.to);
    config.symbol = "BTCUSDT";
    config.spread_model = records::spread_model::Fixed{0.01};
    config.strategy_request = records::BatchIndicatorRequest{.tbc_path = module + ".tbc", .instance_id = "chart_tester_0__" + id};
    json request = records::to_json_value(config);
    request["strategy_request"]["parameters"] = json::object();
    auto [ran, result] = g_rig->call("run_backtest", {{"config", request}, {"strategy_code", ""}});
    ASSERT_TRUE(ran) << "the back-test of the program under \"" << e.heading << "\" (guide line " << e.line
                     << ") failed: " << result.dump();
    EXPECT_EQ(g_rig->sink->printed(id), *e.prints)
        << "the program under \"" << e.heading << "\" (guide line " << e.line << ") prints other lines than the guide says";
}

INSTANTIATE_TEST_SUITE_P(Guide, GuideExample, ::testing::ValuesIn(examples()),
                         [](const ::testing::TestParamInfo<Example>& p) { return p.param.name; });

}  // namespace
}  // namespace zz::app

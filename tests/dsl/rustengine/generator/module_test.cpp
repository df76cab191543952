// Whole modules from checked programs: a strategy's init/tick/exit and an
// indicator's calculate, built for wasm and run against recording host
// functions.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "dsl/rustengine/generator/modules.hpp"
#include "dsl/rustengine/generator/helpers.hpp"
#include "dsl/rustengine/generator/wasm_harness.hpp"

namespace zz::codegen::testing {
namespace {

// Checks finished strategy and indicator modules from script to behaviour. The running tests turn
// a script into Rust through generated, build it to wasm, start it in a ModuleRun against a
// RecordingHost and call its exports with addresses into the module's memory. The state grid, the
// candle rows and any texts are laid out from run.base upward, and results are read back from that
// memory or from the host's recorded calls. A strategy gets init before its ticks. The remaining
// tests stay in text: naming helpers, and errors with the position they are reported at.
const char* kStrategy = R"(parameters {
    double lots = 0.5;
    int magic = 7;
    string tag = "alpha";
}
state {
    int counter = -3;
    string trail = "";
    bool flip = false;
}
Init {
    counter = counter - 2;
}
Tick() {
    counter = counter - 1;
    trail = trail + tag;
    flip = !flip;
    if (counter < -6) {
        Trade.Buy("EURUSD", lots, 1.1, 1.3, trail, magic);
    }
    if (counter == -8) {
        Trade.Close(42);
    }
}
Exit {
    Print(trail);
}
)";

// period and label arrive as arguments of each calculate call and take no slot in the grid, so
// calls is slot 0. The Init block gets no export of its own here; it runs inside calculate.
const char* kIndicator = R"(parameters {
    int period = 3;
    string label = "unused";
}
state {
    int calls = -2;
}
Init {
    Print(label);
}
calculate {
    calls = calls - 1;
    return close();
}
)";

// A script the generator refuses is recorded as a test failure and yields an empty string, so the
// caller goes on with nothing to build.
std::string generated(const std::string& source) {
  auto p = checked(source);
  auto text = generate_rust_source(p, false);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

constexpr std::uint64_t kPages = 256;  // 16 MiB for the host's buffers

// One strategy instance is followed through init, three ticks and exit; the indicator then gets a
// host and an instance of its own, so no recorded call of the first half counts in the second.
TEST(StrategyModule, InitTickExitKeepStateAndReachTheHost) {
  if (!wasm_toolchain_present()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
  auto strategy_src = generated(kStrategy);
  auto indicator_src = generated(kIndicator);
  // Both modules build at once.
  auto s_build = std::async(std::launch::async, [&] { return build_wasm_module(strategy_src, "strategy"); });
  auto i_build = std::async(std::launch::async, [&] { return build_wasm_module(indicator_src, "indicator"); });
  // Both futures are collected before an assertion can return. The build lambdas read the source
  // strings by reference, so those strings must outlive both builds.
  auto s_bytes = s_build.get();
  auto i_bytes = i_build.get();
  ASSERT_TRUE(s_bytes) << s_bytes.error() << strategy_src;
  ASSERT_TRUE(i_bytes) << i_bytes.error() << indicator_src;

  // ---- the strategy
  {
    RecordingHost host;
    ModuleRun run;
    ASSERT_TRUE(run.start(*s_bytes, host, kPages));
    // The grid holds 1024 global slots and then rows of bars doubles for series, four of them
    // here, which makes 5024 doubles. Addresses are in bytes, hence the factor 8 on the next line.
    const std::size_t bars = 1000, state_len = 1024 + 4 * bars;
    const std::uint64_t state = run.base, text = state + state_len * 8, candles = text + 64;
    run.write_f64(state, std::vector<double>(state_len, 0.0));
    run.write_text(text, "alpha");
    // After the grid's address and length come the parameters in the order the script declares
    // them. A text takes two arguments, its address and its byte length, so tag is passed as text
    // and 5.
    auto r = run.instance->call("init", {I32(state), I32(state_len), F64(0.5), I32(7), I32(text), I32(5)});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].i32(), 1);
    // Parameters in slots 0..2 (the text is kept by the module), then the
    // state variables: the initializer -3 took effect before Init's -2.
    auto grid = run.read_f64(state, 6);
    EXPECT_EQ(grid[0], 0.5);
    EXPECT_EQ(grid[1], 7.0);
    EXPECT_EQ(grid[3], -5.0);

    std::vector<std::vector<double>> series(6, std::vector<double>(bars));
    for (std::size_t i = 0; i < bars; ++i) {
      series[0][i] = 1.0 + i * 0.001;
      series[1][i] = series[0][i] + 0.01;
      series[2][i] = series[0][i] - 0.01;
      series[3][i] = series[0][i];
      series[4][i] = 100;
      series[5][i] = 1'700'000'000.0 + i * 60;
    }
    std::vector<std::uint64_t> at;
    // Row k starts at candles + k * bars * 8, so with 1000 bars row 1 lies 8000 bytes after row 0.
    // The addresses are kept because tick takes one pointer for each row.
    for (std::size_t k = 0; k < 6; ++k) {
      at.push_back(candles + k * bars * 8);
      run.write_f64(at.back(), series[k]);
    }
    // Init left counter at -5, so the three ticks take it to -6, -7 and -8. The candles stay the
    // same throughout; what changes between calls is the strategy's own state.
    for (int t = 0; t < 3; ++t) {
      auto tick = run.instance->call("tick", {I32(at[0]), I32(at[1]), I32(at[2]), I32(at[3]), I32(at[4]), I32(at[5]),
                                              I32(bars), I32(state), I32(state_len), F64(0.001), I32(3), I32(0)});
      ASSERT_TRUE(tick) << tick.error();
    }
    grid = run.read_f64(state, 6);
    EXPECT_EQ(grid[3], -8.0) << "negative integers survive every call";
    EXPECT_EQ(grid[5], 1.0) << "three flips of false";

    const auto buys = host.named("host_trade_buy");
    // Buy needs counter below -6: the first tick stops at exactly -6 and does not trade, the
    // second and third do. By then trail has grown to two and three copies of tag.
    ASSERT_EQ(buys.size(), 2u);
    EXPECT_EQ(buys[0].texts, (std::vector<std::string>{"EURUSD", "alphaalpha"}));
    EXPECT_EQ(buys[1].texts, (std::vector<std::string>{"EURUSD", "alphaalphaalpha"}));
    // The numbers are lots, the two prices from the script and magic; the last 0.0 belongs to an
    // argument the script leaves out.
    EXPECT_EQ(buys[1].numbers, (std::vector<double>{0.5, 1.1, 1.3, 7.0, 0.0}));
    // Close is tied to counter being exactly -8, which only the third tick reaches.
    const auto closes = host.named("host_trade_close");
    ASSERT_EQ(closes.size(), 1u);
    // ticket, volume slot, direction, magic; the symbol is the chart's.
    EXPECT_EQ(closes[0].numbers, (std::vector<double>{42, 0.0, -1, 0.0}));
    EXPECT_EQ(closes[0].texts, (std::vector<std::string>{"EURUSD", ""}));

    // exit is handed the grid but no text, so the trail it prints must have been kept on the
    // module's side since the last tick.
    auto ex = run.instance->call("exit", {I32(state), I32(state_len)});
    ASSERT_TRUE(ex) << ex.error();
    const auto prints = host.named("host_print");
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].texts, (std::vector<std::string>{"alphaalphaalpha"})) << "texts survive into exit";
    // Init and exit asked the host for the symbol's point and digits.
    bool asked_point = false;
    // One matching request is enough, because the flag gathers over all recorded calls. The at(1)
    // throws if a record has fewer than two texts, which also fails the test.
    for (const auto& c : host.named("host_get_market_double")) asked_point |= c.texts.at(1) == "point";
    EXPECT_TRUE(asked_point);
  }

  // ---- the indicator
  {
    RecordingHost host;
    ModuleRun run;
    ASSERT_TRUE(run.start(*i_bytes, host, kPages));
    // An exit export is there although the script has no Exit block, while the Init block does not
    // lead to an init export.
    EXPECT_FALSE(run.instance->has_function("init"));
    EXPECT_TRUE(run.instance->has_function("exit"));
    // The result buffer has room for 20 doubles per bar, but one output series uses just 1 + bars
    // of them: the series count and then one value per bar.
    const std::size_t bars = 1000, state_len = 16, result_len = 20 * bars;
    const std::uint64_t state = run.base, text = state + state_len * 8, result = text + 64,
                        candles = result + result_len * 8;
    // A grid full of 7 instead of 0 shows which slots the module sets itself: a variable whose
    // initializer was skipped would count on from 7.
    run.write_f64(state, std::vector<double>(state_len, 7.0));
    std::vector<double> closes(bars);
    for (std::size_t i = 0; i < bars; ++i) closes[i] = std::sin(i * 0.01) * 10;
    std::vector<std::uint64_t> at;
    for (std::size_t k = 0; k < 6; ++k) {
      // All six rows carry the same values, so the output check holds for the numbers returned and
      // does not tell which row close() reads.
      at.push_back(candles + k * bars * 8);
      run.write_f64(at.back(), closes);
    }
    // The text parameter sits where the result buffer starts: it must be
    // read before anything is written there.
    run.write_text(result, "hello");
    // The first call starts at bar 0 and computes everything; the second starts at 999, the last
    // bar. The bars before it must still hold what the first call wrote, since the whole series is
    // compared afterwards.
    for (const int start : {0, 999}) {
      // The script's parameters come last: 3 for period, then address and length of label. That
      // address is the result buffer itself, whose first bytes the first call replaces with the
      // series count, so the one expected print of "hello" has to come from the first call.
      auto c = run.instance->call("calculate", {I32(at[0]), I32(at[1]), I32(at[2]), I32(at[3]), I32(at[4]), I32(bars),
                                                I32(result), I32(result_len), I32(start), I32(at[5]), F64(0.001),
                                                I32(3), I32(state), I32(state_len), I32(3), I32(result), I32(5)});
      ASSERT_TRUE(c) << c.error();
    }
    const auto out = run.read_f64(result, 1 + bars);
    EXPECT_EQ(out[0], 1.0) << "one output series";
    EXPECT_EQ(std::vector<double>(out.begin() + 1, out.end()), closes);
    // calls goes from the initializer -2 to -3 on the full run and to -4 on the second. Applying
    // the initializer on both calls would end at -3, and on neither at 5.
    const auto grid = run.read_f64(state, 2);
    // 7 in the slot, the initializer on the full run, one more call after.
    EXPECT_EQ(grid[0], -4.0);
    EXPECT_EQ(grid[1], 1.0) << "the init flag lies after the globals";
    const auto prints = host.named("host_print");
    ASSERT_EQ(prints.size(), 1u) << "Init runs once per instance";
    EXPECT_EQ(prints[0].texts, (std::vector<std::string>{"hello"}));
  }
}

// The results of bands.calculate are copied into series rows of the grid, and those rows must come
// after the script's own series variables. If they began at row 0 they would overwrite trail.
TEST(StrategyModule, ProxyResultsMirrorPastTheSeriesStateVariables) {
  if (!wasm_toolchain_present()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
  const char* source = R"(struct Band {
    double up = 0;
    double down = 0;
}
state {
    series double trail;
    double seen = 0;
}
bands.calculate {
    return Band { up: close(0) + 1, down: close(0) - 1 };
}
Tick() {
    seen = bands.up;
}
)";
  auto bytes = build_wasm_module(generated(source), "proxy");
  ASSERT_TRUE(bytes) << bytes.error();
  RecordingHost host;
  ModuleRun run;
  ASSERT_TRUE(run.start(*bytes, host, kPages));
  // The rows start at index 1024: trail has 1024 to 1073, up the next 50 and down the 50 after
  // that. The fourth row is room this test does not look at.
  const std::size_t bars = 50, state_len = 1024 + 4 * bars;
  const std::uint64_t state = run.base, candles = state + state_len * 8;
  run.write_f64(state, std::vector<double>(state_len, 0.0));
  std::vector<double> closes(bars);
  // The closes run from 10 to 59, and close(0) means the newest bar, so up is 60 and down is 58.
  for (std::size_t i = 0; i < bars; ++i) closes[i] = 10.0 + i;
  for (std::size_t k = 0; k < 6; ++k) run.write_f64(candles + k * bars * 8, closes);
  ASSERT_TRUE(run.instance->call("init", {I32(state), I32(state_len)}));
  auto at = [&](std::size_t k) { return I32(candles + k * bars * 8); };
  auto tick = run.instance->call("tick", {at(0), at(1), at(2), at(3), at(4), at(5), I32(bars), I32(state),
                                          I32(state_len), F64(0.001), I32(3), I32(0)});
  ASSERT_TRUE(tick) << tick.error();
  // The whole grid is read because the checked values sit at the ends of the rows. Slot 1 is seen:
  // trail is declared first and takes global slot 0 besides its series row.
  const auto grid = run.read_f64(state, state_len);
  EXPECT_EQ(grid[1], closes.back() + 1) << "the Tick block reads the fresh result";
  // Series slot 0 is the series state variable; the two mirrors follow.
  EXPECT_EQ(grid[1024 + bars - 1], 0.0);
  EXPECT_EQ(grid[1024 + 2 * bars - 1], closes.back() + 1);
  EXPECT_EQ(grid[1024 + 3 * bars - 1], closes.back() - 1);
}

// Selecting a deal is a side effect that later Deal reads depend on. The script therefore mixes
// chained reads with separate statements and records the ticket that is selected after each.
TEST(StrategyModule, DealHistoryEndsSelectTheOldestAndNewestDeal) {
  if (!wasm_toolchain_present()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
  const char* source = R"(state {
    int oldest = 0;
    int newest = 0;
    double profit = 0;
    double last_profit = 0;
    int first_ticket = 0;
    int selected = 0;
}
Tick() {
    History.Deals.first();
    last_profit = History.Deals.last().Profit();
    History.Deals.last();
    first_ticket = History.Deals.first().Ticket();
    selected = Deal.Ticket();
    History.Deals.first();
    oldest = Deal.Ticket();
    History.Deals.last();
    newest = Deal.Ticket();
    profit = Deal.Profit();
}
)";
  auto bytes = build_wasm_module(generated(source), "deals");
  ASSERT_TRUE(bytes) << bytes.error();
  // The tickets run from 2000 to 3499. A generator that looked at a single filled list would miss
  // one of the two ends.
  std::vector<std::int32_t> many(1500);  // more than one host ticket list holds
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 2000 + static_cast<std::int32_t>(i);
  // The host's profit for a deal is half its ticket, so ticket 9 gives 4.5 and 3499 gives 1749.5.
  // With no deals the ticket reads -1 and the profit 0.
  const struct {
    std::vector<std::int32_t> deals;
    double oldest, newest, profit;
  } cases[] = {{{}, -1, -1, 0}, {{7}, 7, 7, 3.5}, {{3, 5, 9}, 3, 9, 4.5}, {many, 2000, 3499, 1749.5}};
  for (const auto& c : cases) {
    // Each case has a new host and instance, so neither the selection nor the state of the case
    // before can leak in.
    RecordingHost host;
    host.deals = c.deals;
    ModuleRun run;
    ASSERT_TRUE(run.start(*bytes, host, kPages));
    const std::size_t bars = 8, state_len = 1024 + bars;
    const std::uint64_t state = run.base, candles = state + state_len * 8;
    run.write_f64(state, std::vector<double>(state_len, 0.0));
    for (std::size_t k = 0; k < 6; ++k) run.write_f64(candles + k * bars * 8, std::vector<double>(bars, 1.0));
    ASSERT_TRUE(run.instance->call("init", {I32(state), I32(state_len)}));
    auto at = [&](std::size_t k) { return I32(candles + k * bars * 8); };
    ASSERT_TRUE(run.instance->call("tick", {at(0), at(1), at(2), at(3), at(4), at(5), I32(bars), I32(state),
                                            I32(state_len), F64(0.001), I32(3), I32(0)}));
    // Slots follow the script's declarations: oldest, newest, profit, last_profit, first_ticket,
    // selected. Profit and last_profit both read the newest deal, which is why one expected number
    // serves for slots 2 and 3.
    const auto grid = run.read_f64(state, 6);
    EXPECT_EQ(grid[0], c.oldest) << c.deals.size() << " deals";
    EXPECT_EQ(grid[1], c.newest) << c.deals.size() << " deals";
    EXPECT_EQ(grid[2], c.profit) << c.deals.size() << " deals";
    // The chained reads select first, as the two-statement form does, and
    // the selection stays for what follows.
    EXPECT_EQ(grid[3], c.profit) << c.deals.size() << " deals";
    EXPECT_EQ(grid[4], c.oldest) << c.deals.size() << " deals";
    EXPECT_EQ(grid[5], c.oldest) << c.deals.size() << " deals";
  }
}

// Runs `tick` once over a host holding `deals`, `positions` and `orders`;
// the first `n` global slots after it.
std::vector<double> tick_once(const std::vector<std::uint8_t>& bytes, const std::vector<std::int32_t>& deals,
                              const std::vector<std::int32_t>& positions, const std::vector<std::int32_t>& orders,
                              std::size_t n) {
  RecordingHost host;
  host.deals = deals;
  host.positions = positions;
  host.orders = orders;
  ModuleRun run;
  // Fatal gtest assertions cannot be used in a function that returns a value, so the failure is
  // recorded by hand. The empty result then fails the size check in the caller.
  if (auto s = run.start(bytes, host, kPages); !s) {
    ADD_FAILURE() << s.error();
    return {};
  }
  const std::size_t bars = 8, state_len = 1024 + bars;
  const std::uint64_t state = run.base, candles = state + state_len * 8;
  run.write_f64(state, std::vector<double>(state_len, 0.0));
  for (std::size_t k = 0; k < 6; ++k) run.write_f64(candles + k * bars * 8, std::vector<double>(bars, 1.0));
  // init gets only the grid, so this helper fits scripts without parameters. A failure here is
  // recorded but the tick still runs.
  EXPECT_TRUE(run.instance->call("init", {I32(state), I32(state_len)}));
  auto at = [&](std::size_t k) { return I32(candles + k * bars * 8); };
  auto ticked = run.instance->call("tick", {at(0), at(1), at(2), at(3), at(4), at(5), I32(bars), I32(state),
                                            I32(state_len), F64(0.001), I32(3), I32(0)});
  EXPECT_TRUE(ticked) << (ticked ? "" : ticked.error());
  return run.read_f64(state, n);
}

// Reads through a local must answer for the item it holds, not for whatever was selected last. In
// the script l is taken before f, yet l.Profit() has to give the newest deal.
TEST(StrategyModule, ADealPositionOrOrderHeldByALocalReadsItsOwnValues) {
  if (!wasm_toolchain_present()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
  // Each record kind through a local holding the list, a local holding one
  // item, and an element read in place; after the walk the selection is the
  // last item read, as `History.Deals.last(); Deal.Profit()` leaves it.
  const char* source = R"(state {
    double deal_sum = 0;
    double position_sum = 0;
    double order_sum = 0;
    double newest = 0;
    double oldest = 0;
    double first_position = 0;
    double second_order = 0;
    int selected_deal = 0;
    int selected_position = 0;
}
Tick() {
    auto ds = History.Deals(0, 0);
    for (int i = 0; i < len(ds); i++) {
        auto d = ds[i];
        deal_sum = deal_sum + d.Profit();
    }
    selected_deal = Deal.Ticket();
    auto ps = Trade.Positions();
    for (int i = 0; i < len(ps); i++) {
        position_sum = position_sum + ps[i].Profit();
    }
    selected_position = Position.Ticket();
    auto os = Trade.Orders();
    int k = 0;
    while (k < len(os)) {
        Order o = os[k];
        order_sum = order_sum + o.Price();
        k++;
    }
    auto l = History.Deals.last();
    auto f = History.Deals.first();
    newest = l.Profit();
    oldest = f.Profit();
    auto p = Trade.Positions()[0];
    first_position = p.Profit();
    second_order = Trade.Orders()[1].Price();
}
)";
  auto bytes = build_wasm_module(generated(source), "records");
  ASSERT_TRUE(bytes) << bytes.error();
  // The host derives its values from the ticket: a deal's profit is half of it, a position's a
  // quarter, an order's price double. For the first row that makes 1.5 + 2.5 + 4.5 = 8.5, 1 + 2 =
  // 3 and 20 + 40 + 60 = 120. The second row has a single order, so second_order reads past the
  // end and gives -1.
  const struct {
    std::vector<std::int32_t> deals, positions, orders;
    std::vector<double> want;  // deal, position, order sums; newest, oldest; first position, second order; selections
  } cases[] = {
      {{3, 5, 9}, {4, 8}, {10, 20, 30}, {8.5, 3, 120, 4.5, 1.5, 1, 40, 9, 8}},
      {{7}, {12}, {6}, {3.5, 3, 12, 3.5, 3.5, 3, -1, 7, 12}},
      {{}, {}, {}, {0, 0, 0, 0, 0, -1, -1, -1, -1}},  // nothing read: no selection
  };
  for (const auto& c : cases) {
    // The number of expected values also sets how many slots are read, so each row of want must
    // follow the order of the state block.
    const auto grid = tick_once(*bytes, c.deals, c.positions, c.orders, c.want.size());
    ASSERT_EQ(grid.size(), c.want.size());
    for (std::size_t k = 0; k < c.want.size(); ++k)
      EXPECT_EQ(grid[k], c.want[k]) << "slot " << k << ", " << c.deals.size() << " deals";
  }
}

// Covers the index one past the end, a negative index and an index into an empty list, in place as
// well as through a local holding the list.
TEST(StrategyModule, AnIndexPastATicketListIsNoItem) {
  if (!wasm_toolchain_present()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
  // No open position is an ordinary state: the strategy goes on, the read
  // answers for the ticket -1, and an element in range is still itself; so
  // for the newest-first call form `list(k)`.
  const char* source = R"(state {
    int first = 0;
    double first_profit = 0;
    int past = 0;
    int before = 0;
    int deal_past = 0;
    int order_past = 0;
    int in_range = 0;
    int newest = 0;
    int third_newest = 0;
    int reached = 0;
}
Tick() {
    first = Trade.Positions()[0].Ticket();
    first_profit = Trade.Positions()[0].Profit();
    auto ps = Trade.Positions();
    auto q = ps[len(ps)];
    past = q.Ticket();
    before = ps[-1].Ticket();
    deal_past = History.Deals(0, 0)[3].Ticket();
    auto os = Trade.Orders();
    order_past = os[2].Ticket();
    in_range = ps[1].Ticket();
    newest = Trade.Positions()(0).Ticket();
    third_newest = Trade.Positions()(2).Ticket();
    reached = ps.size() + 10 * os.length() + 100 * ps.count() - 101 * len(ps) - 10 * len(os) + 1;
}
)";
  auto bytes = build_wasm_module(generated(source), "past_end");
  ASSERT_TRUE(bytes) << bytes.error();
  // In the second row ps[1] is 12 and list(0), counting from the newest, is also 12, while list(2)
  // has no third item and gives -1. The last row has three positions, so list(2) is the oldest,
  // 11. The value 2.75 is a quarter of ticket 11.
  const struct {
    std::vector<std::int32_t> deals, positions, orders;
    std::vector<double> want;
  } cases[] = {
      {{}, {}, {}, {-1, -1, -1, -1, -1, -1, -1, -1, -1, 1}},
      {{5, 6, 7}, {11, 12}, {20, 21}, {11, 2.75, -1, -1, -1, -1, 12, 12, -1, 1}},
      {{5, 6, 7, 8}, {11}, {20, 21, 22}, {11, 2.75, -1, -1, 8, 22, -1, 11, -1, 1}},
      {{}, {11, 12, 13}, {}, {11, 2.75, -1, -1, -1, -1, 12, 13, 11, 1}},
  };
  // The last slot is 1 only if size, length and count agree with len and the tick got to its final
  // line. With two positions and two orders: 2 + 20 + 200 - 202 - 20 + 1 = 1.
  for (const auto& c : cases) {
    const auto grid = tick_once(*bytes, c.deals, c.positions, c.orders, c.want.size());
    ASSERT_EQ(grid.size(), c.want.size());
    for (std::size_t k = 0; k < c.want.size(); ++k)
      EXPECT_EQ(grid[k], c.want[k]) << "slot " << k << ", " << c.positions.size() << " positions";
  }
}

TEST(ModuleText, NamesAndRefusals) {
  // Spaces, hyphens and underscores separate words and disappear, and each word gets a capital. A
  // name made of separators alone leaves just the suffix.
  EXPECT_EQ(result_struct_name("my rsi-fast"), "MyRsiFastResult");
  EXPECT_EQ(result_struct_name("__"), "Result");
  // Characters that cannot stand in a field name are dropped, so "%K" becomes k. When nothing is
  // left, the buffer's index, 2 here, makes the name.
  const std::pair<const char*, const char*> fields[] = {{"Upper Band", "upper_band"}, {"%K", "k"}, {"", "buffer_2"}, {"%%", "buffer_2"}};
  for (const auto& [in, want] : fields) EXPECT_EQ(buffer_field_name(in, 2), want) << in;
  auto g = quiet_generator();
  // A program without items is an error, not an empty module.
  auto empty = generate_module(g, semantic::CheckedProgram{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No items found in ZUVE - nothing to generate");
}

// Two stages can refuse a call, and both must say where. The checker points at the member, the
// generator at the start of the statement.
TEST(ModuleText, UnknownMembersFailWhereTheyAreWritten) {
  // A member no family has would be a call that silently does nothing: the
  // checker refuses it at the member already.
  const std::pair<const char*, std::size_t> members[] = {
      {"Trade.Buyy(\"EURUSD\", 0.1);", 11}, {"Native.Refresh();", 12}, {"Native.Momentum(close(), 14);", 12}};
  for (const auto& [call, column] : members) {
    auto r = semantic::testing::check_text(fmt::format("Tick() {{\n    double x = 1;\n    {}\n}}\n", call));
    ASSERT_FALSE(r.result) << call;
    const auto at = r.result.error().front().position();
    ASSERT_TRUE(at) << call;
    EXPECT_EQ(std::pair(at->line, at->column), (std::pair<std::uint64_t, std::uint64_t>(3, column))) << call;
  }
  struct Case {
    const char* call;
    const char* error;
  } cases[] = {
      {"Load(\"p\");",
       "'Load' of 'p' needs the indicator to load: give its file as the second argument or call Custom.Source first"},
  };
  for (const auto& c : cases) {
    // This call has to pass the checker, since only the generator knows that nothing names the
    // indicator to load.
    auto p = checked(fmt::format("Tick() {{\n    double x = 1;\n    {}\n}}\n", c.call));
    std::optional<std::pair<std::uint64_t, std::uint64_t>> at;
    auto text = generate_rust_source(p, false, &at);
    ASSERT_FALSE(text) << c.call;
    EXPECT_EQ(text.error(), c.error);
    // An unset position compares unequal to the pair, so an error reported without a position
    // fails here too.
    EXPECT_EQ(at, (std::pair<std::uint64_t, std::uint64_t>(3, 5))) << c.call;
  }
}

// The refusal belongs to the kind of script, not to the calls: the same families are accepted once
// the text has a Tick block.
TEST(IndicatorRules, HostFamiliesAreRefusedInIndicators) {
  const char* calls[] = {"Trade.Buy(\"EURUSD\", 0.1);", "double b = Account.Balance();",
                         "int n = Position.Count();", "double p = Order.Price();", "double d = Deal.Profit();"};
  for (const char* c : calls) {
    const std::string body = fmt::format("calculate {{\n    {}\n    return 0;\n}}\n", c);
    auto r = semantic::testing::check_text(body);
    ASSERT_FALSE(r.result.has_value()) << c;
    const std::string m = semantic::testing::messages(r);
    EXPECT_NE(m.find("Indicators cannot call"), std::string::npos) << c << ": " << m;
    const auto at = r.result.error().front().position();
    ASSERT_TRUE(at) << c << ": " << m;
    EXPECT_EQ(at->line, 2u) << c << ": " << m;
    // A function of the indicator's file is refused too.
    auto f = semantic::testing::check_text(fmt::format("void f() {{ {} }}\ncalculate {{ f(); return 0; }}\n", c));
    EXPECT_FALSE(f.result.has_value()) << c;
  }
  // The same calls stay open to strategies.
  auto s = semantic::testing::check_text(
      "Tick() {\n    Trade.Buy(\"EURUSD\", 0.1);\n    double b = Account.Balance();\n    Trade.Positions();\n}\n");
  EXPECT_TRUE(s.result.has_value()) << semantic::testing::messages(s);
}

}  // namespace
}  // namespace zz::codegen::testing

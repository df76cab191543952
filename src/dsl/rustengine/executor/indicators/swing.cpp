// Zig Zag and Pivot Points.
#include "dsl/rustengine/executor/indicators/timeframe.hpp"
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "dsl/rustengine/executor/indicators/common.hpp"
#include "dsl/rustengine/executor/indicators/factories.hpp"

namespace zz::indicators {
namespace {
using namespace detail;

// Straight line between two vertices a < b of z.
void join(Series& z, std::size_t a, std::size_t b) {
    const double dz = z[b] - z[a];
    const double span = static_cast<double>(b - a);
    for (std::size_t k = a + 1; k < b; ++k) z[k] = z[a] + (static_cast<double>(k - a) * dz) / span;
}

// The swing walk after one bar: the last vertex's price, its direction (1 a
// high, -1 a low, 0 none yet), where it is and the confirmed vertex before it.
struct ZigZagWalk {
    double x = 0;
    int state = 0;
    std::size_t last = 0, before = 0;
};

// One bar i of the walk over its candidate high h and low l (NaN where none):
// calls erase(last) where the last vertex moves on, then vertex(i, price)
// where bar i becomes the last vertex.
template <class Erase, class Vertex>
inline void walk_bar(ZigZagWalk& w, double e, std::size_t i, double h, double l, Erase&& erase, Vertex&& vertex) {
    const bool hn = !std::isnan(h), ln = !std::isnan(l);
    int swing = 0;
    if (w.state == 0) {
        if (hn && h >= (1 + e) * w.x) swing = 1;
        else if (ln && l <= (1 - e) * w.x) swing = -1;
    } else if (w.state == 1) {
        if (hn && h > w.x) { erase(w.last); swing = 1; }
        else if (ln && l <= (1 - e) * w.x) swing = -1;
    } else {
        if (ln && l < w.x) { erase(w.last); swing = -1; }
        else if (hn && h >= (1 + e) * w.x) swing = 1;
    }
    if (swing != 0) {
        if (swing != w.state) w.before = w.last;
        w.x = swing == 1 ? h : l;
        w.state = swing;
        w.last = i;
        vertex(i, w.x);
    }
}

// Bar i of the candidate scan: its low (high) becomes a candidate where it
// is the lowest (highest) of the `depth` bars to i, cancelling the weaker
// candidates of the `back` bars before it. lo/hi hold bars from `base` on;
// the stacks the surviving candidates, oldest first. Within one backstep
// window they never get stronger towards newer bars, so a new extreme
// cancels from the newest end and stops at the first it does not beat.
inline void mark_bar(std::span<const records::Candle> c, std::size_t i, std::size_t depth, std::size_t back,
                     std::size_t base, double* lo, double* hi, std::vector<std::size_t>& lo_stack,
                     std::vector<std::size_t>& hi_stack) {
    std::size_t li = i, hj = i;
    double lv = c[i].low, hv = c[i].high;
    for (std::size_t j = i + 1 - depth; j <= i; ++j) {
        if (c[j].low < lv) { lv = c[j].low; li = j; }
        if (c[j].high > hv) { hv = c[j].high; hj = j; }
    }
    const std::size_t b0 = i > back ? i - back : 0;
    if (li == i) {
        while (!lo_stack.empty() && lo_stack.back() >= b0 && lo[lo_stack.back() - base] > lv) {
            lo[lo_stack.back() - base] = kNaN;
            lo_stack.pop_back();
        }
        lo[i - base] = c[i].low;
        if (!std::isnan(lo[i - base])) lo_stack.push_back(i);
    }
    if (hj == i) {
        while (!hi_stack.empty() && hi_stack.back() >= b0 && hi[hi_stack.back() - base] < hv) {
            hi[hi_stack.back() - base] = kNaN;
            hi_stack.pop_back();
        }
        hi[i - base] = c[i].high;
        if (!std::isnan(hi[i - base])) hi_stack.push_back(i);
    }
}

// The scan of a Zig Zag after bar `bar` (the last completed one). Candidates
// can still be cancelled by the next `backstep` bars, so the swing walk is
// kept only as far as `walked` (candidates there are final); the candidate
// stacks keep the entries from `base` on, the only ones a later bar can pop.
struct ZigZagState {
    std::size_t bar = 0, base = 0, walked = 0;
    std::vector<std::size_t> lo_stack, hi_stack;
    double x = 0;
    int swing = 0;
    std::size_t last = 0, before = 0;  // the newest vertex and the confirmed one before it
};

KeptStates<ZigZagState>& zigzag_states() {
    static KeptStates<ZigZagState> states;
    return states;
}

std::vector<std::size_t> kept_tail(const std::vector<std::size_t>& v, std::size_t from) {
    return {std::lower_bound(v.begin(), v.end(), from), v.end()};
}

// One scan of a Zig Zag over the n bars of `c` into `z` (n values): from
// the state `kept` at the bar before `s` (z then holds the previous run's
// values up to that state's confirmed vertex), else from the first bar. The
// state at the last completed bar goes to `next`. `lo`/`hi`: room the scan
// reuses.
void zigzag_scan(std::span<const records::Candle> c, double e, std::size_t depth, std::size_t back,
                 std::optional<ZigZagState> kept, Series& z, ZigZagState& next, Series& lo, Series& hi) {
    const std::size_t n = c.size();
    ZigZagState st;
    if (kept) st = std::move(*kept);
    // Where the next state is kept: at the last completed bar.
    const std::size_t save_bar = n >= 2 ? n - 2 : 0;
    const std::size_t save_walk = save_bar > back ? save_bar - back : 0;
    const auto walk_from = [&](std::size_t bar) { return bar > back ? bar - back : 0; };
    next = ZigZagState{};
    next.bar = save_bar;
    next.base = walk_from(save_bar);
    next.walked = save_walk;

    // Candidates from `base` on; older ones are settled.
    const std::size_t base = kept ? st.base : 0;
    lo.assign(n - base, kNaN);
    hi.assign(n - base, kNaN);
    for (std::size_t j : st.lo_stack) lo[j - base] = c[j].low;
    for (std::size_t j : st.hi_stack) hi[j - base] = c[j].high;
    // Surviving candidates, oldest first.
    std::vector<std::size_t>& lo_stack = st.lo_stack;
    std::vector<std::size_t>& hi_stack = st.hi_stack;
    const std::size_t from1 = kept ? std::max(st.bar + 1, depth - 1) : depth - 1;
    const auto keep_stacks = [&] {
        next.lo_stack = kept_tail(lo_stack, next.base);
        next.hi_stack = kept_tail(hi_stack, next.base);
    };
    if (save_bar < from1) keep_stacks();
    for (std::size_t i = from1; i < n && depth - 1 < n; ++i) {
        mark_bar(c, i, depth, back, base, lo.data(), hi.data(), lo_stack, hi_stack);
        if (i == save_bar) keep_stacks();
    }

    std::size_t from2 = 1;
    if (kept) {
        // The line up to the confirmed vertex stays; the rest is redrawn.
        std::fill(z.begin() + static_cast<std::ptrdiff_t>(std::min(st.before + 1, n)), z.end(), kNaN);
        if (st.swing != 0) z[st.last] = st.x;
        from2 = st.walked + 1;
    } else {
        std::fill(z.begin(), z.end(), kNaN);
        z[0] = (c[0].high + c[0].low) * 0.5;
        st.x = z[0];
        st.swing = 0;
        st.last = st.before = 0;
    }
    ZigZagWalk w{st.x, st.swing, st.last, st.before};
    const auto keep_walk = [&] {
        next.x = w.x;
        next.swing = w.state;
        next.last = w.last;
        next.before = w.before;
    };
    if (save_walk < from2) keep_walk();
    for (std::size_t i = from2; i < n; ++i) {
        walk_bar(w, e, i, hi[i - base], lo[i - base], [&](std::size_t k) { z[k] = kNaN; },
                 [&](std::size_t k, double v) { z[k] = v; });
        if (i == save_walk) keep_walk();
    }
    const int state = w.state;

    // Vertices up to the confirmed one are the previous run's; join from there.
    std::optional<std::size_t> prev;
    for (std::size_t k = kept ? st.before : 0; k < n; ++k) {
        if (std::isnan(z[k])) continue;
        if (prev && k > *prev + 1) join(z, *prev, k);
        prev = k;
    }
    if (!prev || *prev < n - 1) {
        z[n - 1] = state == -1 ? c[n - 1].high : state == 1 ? c[n - 1].low : c[n - 1].close;
        if (prev) join(z, *prev, n - 1);
    }
}

// The newest bar of the line, its scan carried from call to call: the
// candidates and the walk after the last completed bar, the vertices from
// the walk's confirmed one on, and the points the series is drawn through
// from there. A call steps the forming bar on copies of the few candidates
// it can cancel, then redraws only the stretches between points that moved.
class ZigZagUpdater final : public SeriesUpdater {
public:
    ZigZagUpdater(double e, std::size_t depth, std::size_t back) : e_(e), depth_(depth), back_(back) {}

    bool update(std::span<const records::Candle> c, SeriesList& series) override {
        const std::size_t n = c.size();
        if (!takes_newest(series, 1, n) || std::isnan((c[0].high + c[0].low) * 0.5)) {
            have_ = false;
            return false;
        }
        Series& z = series[0];
        const bool same_bar = n == n_ && z.size() == n;
        const bool next_bar = n == n_ + 1 && z.size() + 1 == n;
        if (!have_ || first_ != c[0].time || !(same_bar || next_bar)) start(c);
        else if (next_bar) complete(c, n - 2);
        if (z.size() < n) [[unlikely]] push_newest(z, kNaN);
        n_ = n;
        first_ = c[0].time;
        have_ = true;
        draw(c, z);
        return true;
    }
    void series_replaced() override { drawn_ok_ = false; }

private:
    using Point = std::pair<std::size_t, double>;

    // The bars before the forming one scanned afresh.
    void start(std::span<const records::Candle> c) {
        const std::size_t n = c.size();
        walk_ = ZigZagWalk{};
        walk_.x = (c[0].high + c[0].low) * 0.5;
        walked_ = 0;
        done_ = 0;
        base_ = 0;
        lo_.clear();
        hi_.clear();
        lo_stack_.clear();
        hi_stack_.clear();
        verts_.assign(1, Point{0, walk_.x});
        drawn_ok_ = false;
        for (std::size_t i = 0; i + 1 < n; ++i) complete(c, i);
    }

    // Bar i (the one after the last completed) completed: its candidates
    // marked, and the walk taken over the bars no later bar can change.
    void complete(std::span<const records::Candle> c, std::size_t i) {
        lo_.push_back(kNaN);
        hi_.push_back(kNaN);
        if (i + 1 >= depth_) mark_bar(c, i, depth_, back_, base_, lo_.data(), hi_.data(), lo_stack_, hi_stack_);
        done_ = i + 1;
        const std::size_t to = i > back_ ? i - back_ : 0;
        for (; walked_ < to; ++walked_) {
            const std::size_t j = walked_ + 1;
            walk_bar(walk_, e_, j, hi_[j - base_], lo_[j - base_], [&](std::size_t) { verts_.pop_back(); },
                     [&](std::size_t k, double v) { verts_.emplace_back(k, v); });
            // Bars to j read: later bars cancel nothing before the next one.
            const auto drop = static_cast<std::ptrdiff_t>(j + 1 - base_);
            lo_.erase(lo_.begin(), lo_.begin() + drop);
            hi_.erase(hi_.begin(), hi_.begin() + drop);
            base_ = j + 1;
            std::erase_if(lo_stack_, [&](std::size_t k) { return k < base_; });
            std::erase_if(hi_stack_, [&](std::size_t k) { return k < base_; });
        }
    }

    // The forming bar n - 1 stepped on copies, then the points from the
    // first kept vertex on compared with the ones drawn.
    void draw(std::span<const records::Candle> c, Series& z) {
        const std::size_t n = c.size();
        tlo_.assign(lo_.begin(), lo_.end());
        thi_.assign(hi_.begin(), hi_.end());
        tlo_.push_back(kNaN);
        thi_.push_back(kNaN);
        tls_.assign(lo_stack_.begin(), lo_stack_.end());
        ths_.assign(hi_stack_.begin(), hi_stack_.end());
        if (n >= depth_) mark_bar(c, n - 1, depth_, back_, base_, tlo_.data(), thi_.data(), tls_, ths_);
        ZigZagWalk w = walk_;
        std::size_t keep = verts_.size();
        pts_.clear();
        for (std::size_t j = walked_ + 1; j < n; ++j)
            walk_bar(w, e_, j, thi_[j - base_], tlo_[j - base_],
                     [&](std::size_t) {
                         if (pts_.empty()) --keep;
                         else pts_.pop_back();
                     },
                     [&](std::size_t k, double v) { pts_.emplace_back(k, v); });
        pts_.insert(pts_.begin(), verts_.begin(), verts_.begin() + static_cast<std::ptrdiff_t>(keep));
        if (w.last < n - 1)
            pts_.emplace_back(n - 1, w.state == -1 ? c[n - 1].high : w.state == 1 ? c[n - 1].low : c[n - 1].close);

        // Both lists start at the same confirmed vertex; a stretch between
        // two points drawn before with the same prices holds its values.
        const auto same = [](const Point& p, const Point& q) {
            return p.first == q.first && std::bit_cast<std::uint64_t>(p.second) == std::bit_cast<std::uint64_t>(q.second);
        };
        std::size_t d = 0;
        for (std::size_t k = 0; k < pts_.size(); ++k) {
            z[pts_[k].first] = pts_[k].second;
            if (k == 0) continue;
            const Point &a = pts_[k - 1], &b = pts_[k];
            bool kept = false;
            if (drawn_ok_) {
                while (d < drawn_.size() && drawn_[d].first < a.first) ++d;
                kept = d + 1 < drawn_.size() && same(drawn_[d], a) && same(drawn_[d + 1], b);
            }
            if (!kept) join(z, a.first, b.first);
        }

        // From here on, only what lies after the walk's confirmed vertex
        // can change.
        const auto from = [&](auto& v) {
            return std::lower_bound(v.begin(), v.end(), walk_.before,
                                    [](const Point& p, std::size_t k) { return p.first < k; });
        };
        verts_.erase(verts_.begin(), from(verts_));
        drawn_.assign(from(pts_), pts_.end());
        drawn_ok_ = true;
    }

    double e_;
    std::size_t depth_, back_;
    bool have_ = false, drawn_ok_ = false;
    std::int64_t first_ = 0;
    std::size_t n_ = 0;
    // After the completed bars 0..done_ - 1: the walk over bars to walked_,
    // the candidates of the bars after the walk (base_ on).
    ZigZagWalk walk_;
    std::size_t walked_ = 0, done_ = 0, base_ = 0;
    Series lo_, hi_;
    std::vector<std::size_t> lo_stack_, hi_stack_;
    std::vector<Point> verts_;  // the walk's vertices from its confirmed one (or earlier) on
    std::vector<Point> drawn_;  // the points the series is drawn through, from the same vertex on
    // Room each call reuses.
    Series tlo_, thi_;
    std::vector<std::size_t> tls_, ths_;
    std::vector<Point> pts_;
};

class ZigZag final : public Indicator {
public:
    std::string_view name() const override { return "ZigZag"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        const std::size_t depth = int_param(params, "depth", 12);
        const std::size_t back = int_param(params, "backstep", 3);
        if (depth == 0 || depth > (1u << 20) || back > (1u << 20)) return nullptr;
        return std::make_unique<ZigZagUpdater>(real_param(params, "deviation", 0.5) / 100.0, depth, back);
    }
    IndicatorMetadata metadata() const override {
        auto m = base_metadata("Zig Zag", "Trend", "#f1c40f", false, 2);
        m.parameters = {double_parameter("deviation", 0.5, 0.1), int_parameter("depth", 12),
                        int_parameter("backstep", 3, 0.0)};
        m.display_settings.buffers = {buffer(0, "Zig Zag", "#f1c40f", 2.0)};
        return m;
    }

protected:
    // A continuation resumes from the scan kept at the bar before the start
    // and redraws only from the last confirmed vertex on; without kept state
    // every bar is scanned, so the line is what a fresh chart shows.
    Result run(const Args& a) const override {
        const double e = real_param(a.params, "deviation", 0.5) / 100.0;
        const std::size_t depth = int_param(a.params, "depth", 12);
        const std::size_t back = int_param(a.params, "backstep", 3);
        const std::size_t n = a.n();
        if (n == 0) return empty_result();
        if (depth == 0) return std::unexpected(std::string("Zig Zag depth must be at least 1"));
        if (a.incremental() && a.previous && a.previous_count() == 0)
            return std::unexpected(std::string("previous series holds no series"));
        const std::string params = fmt::format("{}|{}|{}", e, depth, back);
        const std::size_t s = a.start();
        std::optional<ZigZagState> kept;
        if (a.incremental() && a.previous && s >= 1 && s < n && a.previous_size(0) > s - 1)
            kept = zigzag_states().find(KeptStates<ZigZagState>::key(a, params, s - 1));
        if (kept && kept->bar != s - 1) kept.reset();
        Series z = kept ? a.take(0, n, kNaN) : Series(n, kNaN);
        ZigZagState next;
        Series lo, hi;
        zigzag_scan(a.candles, e, depth, back, std::move(kept), z, next, lo, hi);
        if (n >= 2) zigzag_states().put(KeptStates<ZigZagState>::key(a, params, n - 2), std::move(next));
        auto r = base_result(a, "Zig Zag", list_of(std::move(z)), {"Zig Zag"}, styles_for(a, {{"#f1c40f", 2.0}}),
                             false);
        return r;
    }
};

constexpr std::int64_t kDayMs = 86400000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Year * 12 + month index of a day count since the epoch (proleptic Gregorian).
std::int64_t month_index(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    return y * 12 + (m - 1);
}

enum class PivotPeriod { Daily, Weekly, Monthly };

// UTC days, weeks starting Monday 00:00 UTC, calendar months.
std::int64_t period_id(std::int64_t time_ms, PivotPeriod p) {
    const std::int64_t days = floor_div(time_ms, kDayMs);
    switch (p) {
        case PivotPeriod::Weekly: return bucket_start_ms(time_ms, 10080);
        case PivotPeriod::Monthly: return month_index(days);
        default: return days;
    }
}

std::string choice_text(const nlohmann::json& v, const char* one, const char* two, const char* other) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) {
        const bool neg = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
        const std::uint64_t u = neg ? 0 : v.get<std::uint64_t>();
        if (!neg && u == 1) return one;
        if (!neg && u == 2) return two;
    }
    return other;
}

// The scan of a Pivot after one completed bar.
struct PivotState {
    double H = 0, L = 0, C = 0;
    bool have_period = false;
    std::int64_t current = 0;
    double lv[7] = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
};

KeptStates<PivotState>& pivot_states() {
    static KeptStates<PivotState> states;
    return states;
}

void pivot_levels(const std::string& method, double H, double L, double C, double O, double* v);

// The run's scan bar by bar: the running period's high, low and close, and
// the levels of the period before.
struct PivotScan {
    static constexpr std::size_t kCount = 7;
    using State = PivotState;
    std::string method;
    PivotPeriod period;
    State start(std::span<const records::Candle> c) const {
        State st;
        st.H = c[0].high;
        st.L = c[0].low;
        st.C = c[0].close;
        return st;
    }
    std::size_t first() const { return 0; }
    void step(State& st, std::span<const records::Candle> c, std::size_t i, double* out) const {
        const std::int64_t id = period_id(c[i].time, period);
        if (st.have_period && id == st.current) {
            if (c[i].high > st.H) st.H = c[i].high;
            if (c[i].low < st.L) st.L = c[i].low;
        } else {
            if (st.have_period && !std::isnan(st.C)) pivot_levels(method, st.H, st.L, st.C, c[i].open, st.lv);
            st.H = c[i].high;
            st.L = c[i].low;
            st.current = id;
            st.have_period = true;
        }
        st.C = c[i].close;
        if (out) std::copy_n(st.lv, 7, out);
    }
};

PivotPeriod pivot_period(const std::string& text) {
    return text == "Monthly" ? PivotPeriod::Monthly : text == "Weekly" ? PivotPeriod::Weekly : PivotPeriod::Daily;
}

class Pivot final : public Indicator {
public:
    std::string_view name() const override { return "Pivot"; }
    std::unique_ptr<SeriesUpdater> updater(const Params& params) const override {
        std::string method = choice_text(raw_param(params, "method"), "Fibonacci", "Woodie", "Traditional");
        const std::string period_text = choice_text(raw_param(params, "timeframe"), "Weekly", "Monthly", "Daily");
        return std::make_unique<ScanUpdater<PivotScan>>(PivotScan{std::move(method), pivot_period(period_text)});
    }
    IndicatorMetadata metadata() const override {
        auto m = base_metadata("Pivot Points", "Trend", "#95a5a6", false, 1);
        m.parameters = {enum_parameter("method", "0", "PivotMethod"),
                        enum_parameter("timeframe", "0", "PivotTimeframe")};
        m.return_type = multi_return({"Pivot", "R1", "S1", "R2", "S2", "R3", "S3"});
        m.enums = {EnumDefinition{"PivotMethod", {{"Traditional", 0, "Traditional"},
                                                  {"Fibonacci", 1, "Fibonacci"},
                                                  {"Woodie", 2, "Woodie"}}},
                   EnumDefinition{"PivotTimeframe",
                                  {{"Daily", 0, "Daily"}, {"Weekly", 1, "Weekly"}, {"Monthly", 2, "Monthly"}}}};
        m.display_settings.outputs = 7;
        int i = 0;
        for (const auto& [nm, col] : kBuffers) m.display_settings.buffers.push_back(buffer(i++, nm, col, 1.0));
        return m;
    }

protected:
    // A continuation picks up the scan (the running period's high, low and
    // close and the levels in force) kept at the bar before the start, so it
    // never starts inside a period with part of it only; without kept state
    // the scan covers every bar.
    Result run(const Args& a) const override {
        const std::string method = choice_text(raw_param(a.params, "method"), "Fibonacci", "Woodie", "Traditional");
        const std::string period_text = choice_text(raw_param(a.params, "timeframe"), "Weekly", "Monthly", "Daily");
        const PivotPeriod period = pivot_period(period_text);
        const std::size_t n = a.n();
        if (n == 0) return empty_result();
        if (a.incremental()) {
            if (a.previous && a.previous_count() < 7)
                return std::unexpected(fmt::format("previous series holds {} series, 7 needed",
                                                   a.previous_count()));
            if (sat_sub(a.start(), 100) >= n)
                return std::unexpected(fmt::format("start index {} is past the {} bars", a.start_index, n));
        }
        const auto& c = a.candles;
        const std::string params = fmt::format("{}|{}", method, period_text);
        const std::size_t s = a.start();
        std::optional<PivotState> kept;
        if (a.incremental() && a.previous && s >= 1 && s < n &&
            std::all_of(a.previous_sizes.begin(), a.previous_sizes.begin() + 7, [&](std::size_t m) { return m > s - 1; }))
            kept = pivot_states().find(KeptStates<PivotState>::key(a, params, s - 1));
        const PivotScan scan{method, period};
        SeriesList out;
        PivotState st;
        std::size_t from = 0;
        if (kept) {
            for (std::size_t k = 0; k < 7; ++k) out.push_back(a.take(k, n, kNaN));
            st = *kept;
            from = s;
        } else {
            out.assign(7, Series(n, kNaN));
            st = scan.start(c);
        }
        for (std::size_t i = from; i < n; ++i) {
            scan.step(st, c, i, nullptr);
            for (int k = 0; k < 7; ++k) out[k][i] = st.lv[k];
            if (i + 2 == n) pivot_states().put(KeptStates<PivotState>::key(a, params, i), st);
        }
        std::vector<PlotStyle> styles;
        std::uint64_t bi = 0;
        for (const auto& [nm, col] : kBuffers) styles.push_back(build_plot_buffers(a.display, col, bi++, 1.0));
        auto r = base_result(a, "Pivot Points", std::move(out), {"Pivot", "R1", "S1", "R2", "S2", "R3", "S3"},
                             styles, false);
        r.is_multi_series = true;
        return r;
    }

private:
    static constexpr std::pair<const char*, const char*> kBuffers[] = {
        {"P", "#95a5a6"},  {"R1", "#e74c3c"}, {"S1", "#2ecc71"}, {"R2", "#c0392b"},
        {"S2", "#27ae60"}, {"R3", "#96281b"}, {"S3", "#1e824c"}};
};

void pivot_levels(const std::string& method, double H, double L, double C, double O, double* v) {
    const double R = H - L;
    double P;
    if (method == "Woodie") P = ((O + O) + (L + H)) * 0.25;
    else P = (C + (H + L)) / 3.0;
    v[0] = P;
    if (method == "Fibonacci") {
        v[1] = P + 0.382 * R;
        v[2] = P - 0.382 * R;
        v[3] = P + 0.618 * R;
        v[4] = P - 0.618 * R;
        v[5] = P + R;
        v[6] = P - R;
    } else {
        v[1] = 2 * P - L;
        v[2] = 2 * P - H;
        v[3] = P + R;
        v[4] = P - R;
        v[5] = 2 * (P - L) + H;
        v[6] = L - 2 * (H - P);
    }
}

}  // namespace

std::unique_ptr<NativeIndicator> make_zigzag() { return std::make_unique<ZigZag>(); }
std::unique_ptr<NativeIndicator> make_pivot() { return std::make_unique<Pivot>(); }

}  // namespace zz::indicators

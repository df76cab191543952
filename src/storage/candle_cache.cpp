#include "storage/candle_cache.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/atomic_file.hpp"

namespace zz::storage {
namespace fs = std::filesystem;

std::string timeframe_token(std::string_view tf) {
    struct Entry {
        std::string_view text, token;
    };
    static constexpr Entry kTokens[] = {{"1m", "M1"},   {"5m", "M5"}, {"15m", "M15"}, {"30m", "M30"},
                                        {"1h", "H1"},   {"4h", "H4"}, {"1d", "D1"},   {"1w", "W1"},
                                        {"1M", "MN"}};
    for (const auto& e : kTokens) {
        if (e.text == tf) return std::string(e.token);
    }
    std::string out(tf);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::expected<fs::path, std::string> candle_cache_file(const fs::path& history, std::string_view symbol,
                                                       std::string_view timeframe) {
    std::string name(symbol);
    name += '_';
    name += timeframe_token(timeframe);
    name += ".csv";
    // A "/" in the symbol is a sub-folder, but nothing may climb out of History.
    bool escapes = name.starts_with('/') || name.find('\0') != std::string::npos;
    std::string_view rest = name;
    while (!escapes && !rest.empty()) {
        auto slash = rest.find('/');
        if (rest.substr(0, slash) == "..") escapes = true;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    if (escapes) return std::unexpected(std::string("symbol or timeframe leads out of the History folder"));
    return history / name;
}

// ---- row format ----

void append_csv_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    // s is "d[.ddd]e±XX": the shortest digits and the exponent of the first one.
    const auto e_pos = s.find('e');
    std::string_view mant = s.substr(0, e_pos);
    int exp = 0;
    std::from_chars(s.data() + e_pos + (s[e_pos + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    char digits[24];
    std::size_t n = 0;
    for (char c : mant) {
        if (c != '.') digits[n++] = c;
    }
    while (n > 1 && digits[n - 1] == '0') --n;
    const std::string_view d(digits, n);
    if (exp >= static_cast<int>(n) - 1) {
        out += d;
        out.append(static_cast<std::size_t>(exp - (static_cast<int>(n) - 1)), '0');
    } else if (exp >= 0) {
        out += d.substr(0, static_cast<std::size_t>(exp) + 1);
        out.push_back('.');
        out += d.substr(static_cast<std::size_t>(exp) + 1);
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += d;
    }
}

namespace {

void append_candle_row(std::string& out, const Candle& c) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, c.time);
    out.append(buf, r.ptr);
    for (double v : {c.open, c.high, c.low, c.close, c.volume}) {
        out.push_back(',');
        append_csv_float(out, v);
    }
}

}  // namespace

std::string format_candle_rows(std::span<const Candle> candles) {
    std::string out;
    out.reserve(candles.size() * 64);
    for (std::size_t i = 0; i < candles.size(); ++i) {
        if (i != 0) out.push_back('\n');
        append_candle_row(out, candles[i]);
    }
    return out;
}

namespace {

// Length of a Unicode white-space character at the start / end of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
        if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) &&
            b(2) >= 0x80)
            return 3;
        if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
        if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    }
    return 0;
}

std::size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    for (std::size_t len = 2; len <= 3 && len <= s.size(); ++len) {
        if (leading_space(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

bool parse_time(std::string_view s, std::int64_t& out) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    // Parse the magnitude as unsigned so that the most negative value fits.
    std::uint64_t mag = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return false;
    if (neg) {
        if (mag > 9223372036854775808ULL) return false;
        out = mag == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(mag);
    } else {
        if (mag > 9223372036854775807ULL) return false;
        out = static_cast<std::int64_t>(mag);
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool parse_float(std::string_view s, double& out) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    double v;
    if (iequals(s, "inf") || iequals(s, "infinity")) {
        v = HUGE_VAL;
    } else if (iequals(s, "nan")) {
        v = std::nan("");
    } else {
        if (!((s.front() >= '0' && s.front() <= '9') || s.front() == '.')) return false;
        for (char c : s) {
            // Only digits, one point and an exponent: no "nan(...)", no hex.
            if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
        }
        auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
        if (r.ptr != s.data() + s.size()) return false;
        if (r.ec == std::errc::result_out_of_range) {
            // Too large becomes an infinity, too small a zero.
            std::string copy(s);
            v = std::strtod(copy.c_str(), nullptr);
        } else if (r.ec != std::errc{}) {
            return false;
        }
    }
    out = neg ? -v : v;
    return true;
}

// Splits a trimmed line into its first six fields; false with fewer.
bool split_fields(std::string_view line, std::array<std::string_view, 6>& f) {
    for (std::size_t i = 0; i < 6; ++i) {
        auto comma = line.find(',');
        if (comma == std::string_view::npos) {
            if (i != 5) return false;
            f[i] = line;
            return true;
        }
        f[i] = line.substr(0, comma);
        line.remove_prefix(comma + 1);
    }
    return true;
}

bool parse_prices(const std::array<std::string_view, 6>& f, Candle& c) {
    return parse_float(f[1], c.open) && parse_float(f[2], c.high) && parse_float(f[3], c.low) &&
           parse_float(f[4], c.close) && parse_float(f[5], c.volume);
}

}  // namespace

std::vector<Candle> parse_candle_rows(std::string_view text) {
    std::vector<Candle> out;
    out.reserve(text.size() / 48);
    std::array<std::string_view, 6> f;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || !split_fields(line, f)) continue;
        Candle c;
        if (parse_time(f[0], c.time) && parse_prices(f, c)) out.push_back(c);
    }
    return out;
}

std::vector<Candle> parse_candle_tail(std::string_view text, std::int64_t from, std::int64_t to,
                                      std::uint64_t limit) {
    std::vector<Candle> out;
    std::array<std::string_view, 6> f;
    std::size_t end = text.size();
    for (;;) {
        const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = trim(text.substr(begin, end - begin));
        if (!line.empty() && split_fields(line, f)) {
            Candle c;
            if (parse_time(f[0], c.time) && c.time <= to) {
                if (c.time < from) break;
                if (parse_prices(f, c)) {
                    out.push_back(c);
                    if (out.size() >= limit) break;
                }
            }
        }
        if (nl == std::string_view::npos) break;
        end = nl;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

void normalise_candles(std::vector<Candle>& v) {
    bool sorted_unique = true;
    for (std::size_t i = 1; i < v.size() && sorted_unique; ++i) sorted_unique = v[i - 1].time < v[i].time;
    if (sorted_unique) return;
    std::stable_sort(v.begin(), v.end(), [](const Candle& a, const Candle& b) { return a.time < b.time; });
    // Keep the last candle of each time.
    std::vector<Candle> out;
    out.reserve(v.size());
    for (const Candle& c : v) {
        if (!out.empty() && out.back().time == c.time) out.back() = c;
        else out.push_back(c);
    }
    v = std::move(out);
}

std::vector<Candle> merge_candles(std::vector<Candle> existing, std::vector<Candle> incoming) {
    normalise_candles(existing);
    normalise_candles(incoming);
    std::vector<Candle> out;
    out.reserve(existing.size() + incoming.size());
    std::size_t i = 0, j = 0;
    while (i < existing.size() && j < incoming.size()) {
        if (existing[i].time < incoming[j].time) {
            out.push_back(existing[i++]);
        } else if (incoming[j].time < existing[i].time) {
            out.push_back(incoming[j++]);
        } else {
            out.push_back(incoming[j++]);  // the new candle wins
            ++i;
        }
    }
    out.insert(out.end(), existing.begin() + static_cast<std::ptrdiff_t>(i), existing.end());
    out.insert(out.end(), incoming.begin() + static_cast<std::ptrdiff_t>(j), incoming.end());
    return out;
}

// ---- file operations ----

namespace {

// Files this process wrote itself and has not seen changed since: their
// content is exactly what the writer formats, so rows newer than the last one
// can be appended and give the bytes a whole rewrite would give. Keyed by the
// file's identity; any change of size, time or inode by someone else makes the
// next merge rewrite the file from its parsed rows again.
struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
struct KnownFile {
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool has_rows = false;
    std::int64_t last_time = 0;
};

std::mutex g_known_mutex;
std::map<FileKey, KnownFile> g_known;

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void remember_last(const fs::path& file, bool has_rows, std::int64_t last_time) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    KnownFile k{st.st_size, mtime_ns(st), has_rows, has_rows ? last_time : 0};
    std::lock_guard lock(g_known_mutex);
    g_known[FileKey{st.st_dev, st.st_ino}] = k;
}

void remember(const fs::path& file, std::span<const Candle> rows) {
    remember_last(file, !rows.empty(), rows.empty() ? 0 : rows.back().time);
}

void forget(const struct stat& st) {
    std::lock_guard lock(g_known_mutex);
    g_known.erase(FileKey{st.st_dev, st.st_ino});
}

std::optional<KnownFile> known(const struct stat& st) {
    std::lock_guard lock(g_known_mutex);
    auto it = g_known.find(FileKey{st.st_dev, st.st_ino});
    if (it == g_known.end() || it->second.size != st.st_size || it->second.mtime_ns != mtime_ns(st))
        return std::nullopt;
    return it->second;
}

std::expected<void, std::string> write_locked(const fs::path& file, std::span<const Candle> candles) {
    if (file.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return std::unexpected("Failed to create directory: " + os_error_text(ec.value()));
    }
    auto written = write_file_atomically(file, format_candle_rows(candles));
    if (!written) return std::unexpected("Failed to write file: " + written.error());
    return {};
}

// Adds rows after the last one with a single flush; on any failure the file is
// cut back to its old length.
std::expected<void, std::string> append_rows(const fs::path& file, off_t old_size, std::span<const Candle> rows) {
    std::string text = old_size > 0 ? std::string("\n") : std::string();
    text += format_candle_rows(rows);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::unexpected("Failed to write file: " + os_error_text(errno));
    std::size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fdatasync(fd) != 0) err = errno;
    if (err != 0) (void)::ftruncate(fd, old_size);
    ::close(fd);
    if (err != 0) return std::unexpected("Failed to write file: " + os_error_text(err));
    return {};
}

// The file's text; `missing` tells a plain "no such file" apart.
std::expected<std::string, std::string> read_text(const fs::path& file, bool& missing) {
    int err = 0;
    auto text = read_whole_file(file, &err);
    missing = !text && err == ENOENT;
    if (!text) return std::unexpected(text.error());
    if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

std::expected<std::vector<Candle>, std::string> read_unlocked(const fs::path& file) {
    bool missing = false;
    auto text = read_text(file, missing);
    if (!text) {
        if (!missing) base::log::out("🗄️ ChartDataStorage: Failed to read cache file: {}", text.error());
        return std::unexpected("Failed to read file: " + text.error());
    }
    return parse_candle_rows(*text);
}

// Walks the complete lines of `region` from the last to the first, as
// `parse_candle_tail` does; true once the walk is over.
bool walk_back(std::string_view region, std::int64_t from, std::int64_t to, std::uint64_t limit,
               std::vector<Candle>& out) {
    std::array<std::string_view, 6> f;
    std::size_t end = region.size();
    for (;;) {
        const std::size_t nl = end == 0 ? std::string_view::npos : region.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = trim(region.substr(begin, end - begin));
        if (!line.empty() && split_fields(line, f)) {
            Candle c;
            if (parse_time(f[0], c.time) && c.time <= to) {
                if (c.time < from) return true;
                if (parse_prices(f, c)) {
                    out.push_back(c);
                    if (out.size() >= limit) return true;
                }
            }
        }
        if (nl == std::string_view::npos) return false;
        end = nl;
    }
}

// The time of the first whole line that starts after `at`, and where that
// line starts; none when no such line is within a short read or its time
// does not parse.
std::optional<std::pair<std::int64_t, off_t>> line_after(int fd, off_t at, off_t size) {
    char buf[512];
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(sizeof buf, size - at));
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(fd, buf + got, want - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    const std::string_view text(buf, got);
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::size_t end = text.find_first_of(",\n", nl + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::int64_t t = 0;
    if (!parse_time(trim(text.substr(nl + 1, end - nl - 1)), t)) return std::nullopt;
    return std::pair{t, at + static_cast<off_t>(nl + 1)};
}

// Where the rows after `to` start, found by bisecting the file's bytes (its
// rows are in time order): every line from there on is newer than `to`. The
// file's size when that cannot be told.
off_t end_of_range(int fd, off_t size, std::int64_t to) {
    constexpr off_t kClose = 64 * 1024;  // near enough: the rest is read and skipped
    off_t lo = 0, hi = size;
    while (hi - lo > kClose) {
        const off_t mid = lo + (hi - lo) / 2;
        auto line = line_after(fd, mid, size);
        if (!line || line->second >= hi) return hi;
        if (line->first > to) hi = line->second;
        else lo = line->second;
    }
    return hi;
}

// Bytes [from, to) of `fd` read into `out`; false on a read error (errno set).
bool read_span(int fd, off_t from, off_t to, std::string& out) {
    out.resize(static_cast<std::size_t>(to - from));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Copies bytes [from, to) of `in` to the end of `out` in blocks; 0 or the
// error number.
int copy_span(int in, off_t from, off_t to, int out) {
    constexpr std::size_t kBlock = 256 * 1024;
    std::unique_ptr<char[]> buf(new char[kBlock]);
    while (from < to) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(kBlock)));
        const ssize_t r = ::pread(in, buf.get(), want, from);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r == 0 ? EIO : errno;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(r)) {
            const ssize_t w = ::write(out, buf.get() + done, static_cast<std::size_t>(r) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w == 0 ? EIO : errno;
            done += static_cast<std::size_t>(w);
        }
        from += r;
    }
    return 0;
}

int write_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? EIO : errno;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// In a file as the writer formats it (rows in rising time, one a line,
// joined by newlines): where the first row with a time of at least `t`
// starts, the file's size when there is none. None when the file does not
// read as such a file.
std::optional<off_t> first_row_from(int fd, off_t size, std::int64_t t) {
    constexpr off_t kClose = 64 * 1024;
    // The row sought starts in [lo, hi]; lo starts a row, and the row at hi
    // (when hi is not the end) has a time of at least `t`.
    off_t lo = 0, hi = size;
    while (hi - lo > kClose) {
        const off_t mid = lo + (hi - lo) / 2;
        auto line = line_after(fd, mid, size);
        if (!line) return std::nullopt;
        if (line->second >= hi) break;
        if (line->first < t) lo = line->second;
        else hi = line->second;
    }
    if (hi - lo > 4 * kClose) return std::nullopt;
    std::string window;
    if (!read_span(fd, lo, hi, window)) return std::nullopt;
    std::size_t at = 0;
    while (at < window.size()) {
        const std::size_t comma = window.find(',', at);
        const std::size_t nl = window.find('\n', at);
        if (comma == std::string::npos || (nl != std::string::npos && nl < comma)) return std::nullopt;
        std::int64_t time = 0;
        if (!parse_time(std::string_view(window).substr(at, comma - at), time)) return std::nullopt;
        if (time >= t) return lo + static_cast<off_t>(at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return hi;
}

// Closes a descriptor when the scope that opened it ends.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// A merge into a file this process wrote and nobody changed since, whose
// rows are therefore exactly the writer's text: only the rows in the
// incoming span are read and merged; the bytes before and after that span
// are copied across as they are. The file written is the one a whole
// rewrite gives, and what is held is the incoming span, not the file. None
// when the file cannot be read that way (the caller then rewrites it whole).
std::optional<std::expected<void, std::string>> splice_rows(const fs::path& file, const std::vector<Candle>& incoming,
                                                            const KnownFile& k) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !known(st) || st.st_size == 0) return std::nullopt;
    const off_t size = st.st_size;
    const std::int64_t first = incoming.front().time, last = incoming.back().time;
    const auto a = first_row_from(fd, size, first);
    const auto b = last == std::numeric_limits<std::int64_t>::max() ? std::optional<off_t>(size)
                                                                    : first_row_from(fd, size, last + 1);
    if (!a || !b || *b < *a) return std::nullopt;
    std::string span;
    if (!read_span(fd, *a, *b, span) || !is_valid_utf8(span)) return std::nullopt;
    const std::vector<Candle> merged = merge_candles(parse_candle_rows(span), incoming);
    span = format_candle_rows(merged);
    // The rows before the span end where its separator starts.
    const off_t before_end = *a == 0 ? 0 : (*a == size ? size : *a - 1);
    const auto fill = [&](int out) -> int {
        if (int e = copy_span(fd, 0, before_end, out)) return e;
        if (before_end > 0)
            if (int e = write_text(out, "\n")) return e;
        if (int e = write_text(out, span)) return e;
        if (*b < size) {
            if (int e = write_text(out, "\n")) return e;
            if (int e = copy_span(fd, *b, size, out)) return e;
        }
        return 0;
    };
    auto written = base::write_file_atomically(file, fill);
    if (!written) return std::unexpected("Failed to write file: " + written.error());
    remember_last(file, true, std::max(k.last_time, merged.back().time));
    return std::expected<void, std::string>{};
}

// A merge into a file whose rows are in rising time, one per time (any file
// this program wrote, and others like it), read and written a block at a
// time: lines that do not read as rows are left out and every row is
// written as the writer formats it, as a whole rewrite does, but what is
// held is a block, not the file. None when the file cannot be merged that
// way (missing or unreadable, not UTF-8, a row out of order): the caller
// then reads it whole.
std::optional<std::expected<void, std::string>> stream_merge(const fs::path& file, const std::vector<Candle>& incoming) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    constexpr std::size_t kBlock = 256 * 1024;
    bool unfit = false;
    std::int64_t last_time = 0;
    const auto fill = [&](int out_fd) -> int {
        std::string out, carry;
        out.reserve(kBlock + 512);
        std::unique_ptr<char[]> buf(new char[kBlock]);
        std::size_t next = 0;
        bool first = true, any_row = false;
        std::int64_t prev = 0;
        const auto put = [&](const Candle& c) -> int {
            if (!first) out.push_back('\n');
            first = false;
            append_candle_row(out, c);
            last_time = c.time;
            if (out.size() < kBlock) return 0;
            const int e = write_text(out_fd, out);
            out.clear();
            return e;
        };
        // One line of the file: a row merged in its place, anything else left out.
        std::array<std::string_view, 6> f;
        const auto line_of = [&](std::string_view text) -> int {
            const std::string_view line = trim(text);
            if (line.empty() || !split_fields(line, f)) return 0;
            Candle c;
            if (!parse_time(f[0], c.time) || !parse_prices(f, c)) return 0;
            if (any_row && c.time <= prev) {
                unfit = true;
                return ECANCELED;
            }
            any_row = true;
            prev = c.time;
            while (next < incoming.size() && incoming[next].time < c.time)
                if (int e = put(incoming[next++])) return e;
            // The new candle wins.
            if (next < incoming.size() && incoming[next].time == c.time) return put(incoming[next++]);
            return put(c);
        };
        const auto lines_of = [&](std::string_view region) -> int {
            if (!is_valid_utf8(region)) {
                unfit = true;
                return ECANCELED;
            }
            for (;;) {
                const std::size_t nl = region.find('\n');
                if (int e = line_of(region.substr(0, nl))) return e;
                if (nl == std::string_view::npos) return 0;
                region.remove_prefix(nl + 1);
            }
        };
        for (;;) {
            const ssize_t r = ::read(fd, buf.get(), kBlock);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                unfit = true;
                return ECANCELED;
            }
            if (r == 0) break;
            std::string_view got(buf.get(), static_cast<std::size_t>(r));
            const std::size_t end = got.rfind('\n');
            if (end == std::string_view::npos) {
                carry.append(got);
                continue;
            }
            // The line begun in the block before ends in this one.
            carry.append(got.substr(0, end));
            if (int e = lines_of(carry)) return e;
            carry.assign(got.substr(end + 1));
        }
        if (int e = lines_of(carry)) return e;
        while (next < incoming.size())
            if (int e = put(incoming[next++])) return e;
        return write_text(out_fd, out);
    };
    auto written = base::write_file_atomically(file, fill);
    if (unfit) return std::nullopt;
    if (!written) return std::unexpected("Failed to write file: " + written.error());
    remember_last(file, true, last_time);
    return std::expected<void, std::string>{};
}

// The newest rows, read backwards in growing blocks from where the rows
// after `to` start: a request touches only the stretch of a long history it
// asks for.
std::expected<std::vector<Candle>, std::string> read_tail(const fs::path& file, std::int64_t from,
                                                          std::int64_t to, std::uint64_t limit) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(os_error_text(e));
    }
    std::vector<Candle> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 1 << 16)) + 1);
    std::string carry;  // the start of a line whose end was read already
    off_t offset = end_of_range(fd, st.st_size, to);
    // A first block that holds `limit` rows of the usual length.
    constexpr std::size_t kMaxBlock = 16 * 1024 * 1024;
    std::size_t block = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::min<std::uint64_t>(limit, kMaxBlock) * 128, 64 * 1024, kMaxBlock));
    bool done = offset == 0;
    while (!done) {
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(offset, static_cast<off_t>(block)));
        offset -= static_cast<off_t>(n);
        // The block, then the carried line start after it (no zero fill).
        std::unique_ptr<char[]> buf(new char[n + carry.size()]);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, buf.get() + got, n - got, offset + static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                const int e = r < 0 ? errno : EIO;
                ::close(fd);
                return std::unexpected(os_error_text(e));
            }
            got += static_cast<std::size_t>(r);
        }
        std::memcpy(buf.get() + n, carry.data(), carry.size());
        std::string_view region(buf.get(), n + carry.size());
        if (offset > 0) {
            const std::size_t first_nl = region.find('\n');
            if (first_nl == std::string_view::npos) {
                carry.assign(region);
                block = std::min(block * 2, kMaxBlock);
                continue;
            }
            carry.assign(region.substr(0, first_nl));
            region.remove_prefix(first_nl + 1);
        }
        if (!is_valid_utf8(region)) {
            ::close(fd);
            return std::unexpected(std::string("stream did not contain valid UTF-8"));
        }
        done = walk_back(region, from, to, limit, out) || offset == 0;
        block = std::min(block * 2, kMaxBlock);
    }
    ::close(fd);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

std::expected<void, std::string> write_candle_file(const fs::path& file, std::span<const Candle> candles) {
    std::lock_guard lock(path_mutex(file));
    auto r = write_locked(file, candles);
    if (r) remember(file, candles);
    return r;
}

std::expected<std::vector<Candle>, std::string> read_candle_file(const fs::path& file) {
    // Under the file's lock, so a reader never sees a write of this process half done.
    std::lock_guard lock(path_mutex(file));
    return read_unlocked(file);
}

std::expected<std::vector<Candle>, std::string> load_candle_range(const fs::path& file, std::int64_t from,
                                                                  std::int64_t to, std::uint64_t limit) {
    std::lock_guard lock(path_mutex(file));
    auto rows = read_tail(file, from, to, limit);
    if (!rows) return std::unexpected("Failed to read file: " + rows.error());
    return rows;
}

std::expected<void, std::string> merge_into_candle_file(const fs::path& file, std::vector<Candle> incoming) {
    if (incoming.empty()) return {};
    normalise_candles(incoming);
    std::lock_guard lock(path_mutex(file));
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        if (auto k = known(st)) {
            if (!k->has_rows || incoming.front().time > k->last_time) {
                auto appended = append_rows(file, st.st_size, incoming);
                if (!appended) {
                    forget(st);
                    return appended;
                }
                remember(file, incoming);
                return {};
            }
            if (auto spliced = splice_rows(file, incoming, *k)) return std::move(*spliced);
        }
        if (auto streamed = stream_merge(file, incoming)) return std::move(*streamed);
    }
    auto cached = read_unlocked(file);
    std::vector<Candle> merged =
        merge_candles(cached ? std::move(*cached) : std::vector<Candle>{}, std::move(incoming));
    auto written = write_locked(file, merged);
    if (written) remember(file, merged);
    return written;
}

// ---- the handle ----

std::expected<std::string, std::string> ChartDataStorage::candle_cache_path(std::string_view symbol,
                                                                            std::string_view timeframe) const {
    auto file = candle_cache_file(history_folder(), symbol, timeframe);
    if (!file) return std::unexpected(file.error());
    return file->string();
}

std::expected<void, std::string> ChartDataStorage::write_chart_cache_file(std::string_view symbol,
                                                                          std::string_view timeframe,
                                                                          std::span<const Candle> candles) const {
    auto file = candle_cache_file(history_folder(), symbol, timeframe);
    if (!file) return std::unexpected("Failed to write file: " + file.error());
    return write_candle_file(*file, candles);
}

std::expected<std::vector<Candle>, std::string> ChartDataStorage::read_chart_cache_file(
    std::string_view symbol, std::string_view timeframe) const {
    auto file = candle_cache_file(history_folder(), symbol, timeframe);
    if (!file) return std::unexpected("Failed to read file: " + file.error());
    return read_candle_file(*file);
}

std::expected<std::vector<Candle>, std::string> ChartDataStorage::load_chart_cache(
    std::string_view symbol, std::string_view timeframe, std::int64_t from, std::int64_t to,
    std::uint64_t limit) const {
    auto file = candle_cache_file(history_folder(), symbol, timeframe);
    if (!file) return std::unexpected("Failed to read file: " + file.error());
    return load_candle_range(*file, from, to, limit);
}

std::expected<void, std::string> ChartDataStorage::chart_cache_io(std::string_view symbol,
                                                                  std::string_view timeframe,
                                                                  std::vector<Candle> incoming) const {
    if (incoming.empty()) return {};
    auto file = candle_cache_file(history_folder(), symbol, timeframe);
    if (!file) return std::unexpected("Failed to write file: " + file.error());
    return merge_into_candle_file(*file, std::move(incoming));
}

}  // namespace zz::storage

/*
 * Prepares the process around the desktop shell at launch: settings from a .env file, defaults for
 * the page engine, launch arguments with their deep links, and the desktop registration that
 * routes such links here. The pieces share no object; what couples them is the process
 * environment, where a value that is already present generally wins, so the order of the calls
 * that write it matters. Links travel two ways: in full to the event sink, and shortened by
 * redact_deep_link to the log. Failures come back as empty results, fallbacks or an error text.
 */
#include "shell/startup.hpp"

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/binary.hpp"

namespace zz::shell {
namespace fs = std::filesystem;
namespace {

// Accepts ASCII letters, digits, "_" and ".", with no digit in front: "A.B_1" passes, "1A" and
// "A-B" do not. The casts keep bytes above 127 from reaching the ctype functions as negative
// values, which is undefined behaviour.
bool valid_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    return !std::isdigit(static_cast<unsigned char>(k.front()));
}

// A carriage return is cut only at the end, which lets files with CRLF line ends parse like those
// with LF. The result is a view into the caller's text and lives no longer than it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool valid_utf8(std::string_view s) { return base::utf8::valid(s); }

}  // namespace

// Reads line by line and stops at the first malformed line, keeping the entries before it: "A=1",
// "oops", "B=2" gives only A. Blank lines and "#" lines are skipped. Duplicates stay in the list
// in file order, so precedence is left to the caller.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Without a final newline the rest becomes empty, which ends the loop after this last
        // line.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("export ")) line = trim(line.substr(7));
        auto eq = line.find('=');
        if (eq == std::string_view::npos) break;
        std::string key(trim(line.substr(0, eq)));
        if (!valid_key(key)) break;
        std::string_view raw = trim(line.substr(eq + 1));
        std::string value;
        // Lines are split before quotes are looked at, so a quoted value cannot span lines.
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char q = raw.front();
            auto end = raw.find(q, 1);
            if (end == std::string_view::npos) break;  // unterminated quote
            std::string_view inner = raw.substr(1, end - 1);
            if (q == '"') {
                for (std::size_t i = 0; i < inner.size(); ++i) {
                    if (inner[i] == '\\' && i + 1 < inner.size()) {
                        char n = inner[++i];
                        // Only \n and \t turn into control characters; before another character
                        // the backslash is simply dropped. Single quotes take their content
                        // literally.
                        value.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
                    } else {
                        value.push_back(inner[i]);
                    }
                }
            } else {
                value = inner;
            }
            std::string_view rest = trim(raw.substr(end + 1));
            // After the closing quote only blanks or a comment may follow; anything else counts as
            // malformed and ends the parse.
            if (!rest.empty() && rest.front() != '#') break;
        } else {
            // A "#" starts a comment here only after a space: "a#b" stays whole, while "a #b"
            // gives "a". With no match, substr takes everything up to the end.
            auto hash = raw.find(" #");
            value = trim(raw.substr(0, hash));
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

// Looks for ".env" in start and then in each parent, and applies only the first regular file
// found. A file that is too big or cannot be opened ends the search as well, so a parent's
// settings never stand in for it. The returned path means the file was read, not that every line
// in it was valid.
std::optional<fs::path> load_dotenv(const fs::path& start) {
    fs::path dir = start;
    for (;;) {
        fs::path candidate = dir / ".env";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode)) {
                // Settings files are a few lines: a huge one is not read at all,
                // and what is read stops at the cap should the file grow.
                const auto too_big = [&] {
                    base::log::err("⚠️ {} is larger than {} bytes: its settings are not applied",
                                   candidate.string(), kMaxDotenvBytes);
                    return std::nullopt;
                };
                if (static_cast<std::uint64_t>(st.st_size) > kMaxDotenvBytes) return too_big();
                std::ifstream in(candidate, std::ios::binary);
                if (!in) return std::nullopt;
                // One byte beyond the cap is requested so that a file that grew after stat can be
                // told from one that exactly fills the cap.
                std::string text(kMaxDotenvBytes + 1, '\0');
                in.read(text.data(), static_cast<std::streamsize>(text.size()));
                text.resize(static_cast<std::size_t>(in.gcount()));
                if (text.size() > kMaxDotenvBytes) return too_big();
                for (const auto& [k, v] : parse_dotenv(text)) {
                    const char* existing = std::getenv(k.c_str());
                    // A variable already set to valid UTF-8 is kept; one holding other bytes is
                    // replaced. As each setting is stored at once, the first of two duplicate keys
                    // in the file normally wins.
                    if (existing != nullptr && valid_utf8(existing)) continue;
                    ::setenv(k.c_str(), v.c_str(), 1);
                }
                return candidate;
            }
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return std::nullopt;  // cannot be examined: stop searching
        }
        // The root is its own parent, so without the second test the loop would never end there. A
        // relative start runs out at its first component.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

void prepare_page_engine_environment() {
    // The final 0 leaves variables that already exist untouched, so settings from the user's
    // environment, or from a .env applied earlier, override these defaults.
    for (const auto& s : kPageEngineSettings) ::setenv(s.name, s.value, 0);
}

// Takes the whole text as a decimal number from 0 to 1000: "250" gives 250 ms, while "25ms", "-5",
// "1001", an empty text or null give the fallback.
std::chrono::milliseconds quotes_every_setting(const char* value, std::chrono::milliseconds fallback) {
    const std::string_view text = value ? value : "";
    unsigned ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms > 1000) return fallback;
    return std::chrono::milliseconds(ms);
}

std::string format_arg_list(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += base::debug_quote(args[i], base::QuoteStyle::c0_bytes);
    }
    return out + "]";
}

// The prefix must open the argument, with matching case; a link embedded in an option such as
// "--open=..." is not picked up.
std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args)
        if (a.starts_with(kDeepLinkPrefix)) out.push_back(a);
    return out;
}

namespace {

// An option that carries a secret, as the next argument or after "=":
// "--password PW", "-p PW", "--api-key KEY", "--token T", "--pw PW",
// "--auth A", "--pin 1234", "--mnemonic WORDS", "--pin=1234".
bool names_secret_value(std::string_view arg) {
    if (!arg.starts_with('-')) return false;
    // Cutting at "=", dropping the leading dashes, lowering the case and turning "_" into "-" lets
    // one list cover the spellings: "--API_KEY=x" is compared as "api-key".
    arg = arg.substr(0, arg.find('='));
    std::string name;
    for (char c : arg.substr(arg.find_first_not_of('-') == std::string_view::npos ? arg.size()
                                                                                : arg.find_first_not_of('-')))
        name += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // These short words must match the whole name, since as fragments they would hit harmless
    // options: "--keyboard" contains "key" but is not hidden.
    for (std::string_view whole : {"p", "k", "key", "pw", "pwd", "pin", "auth", "otp", "code", "seed", "sid"})
        if (name == whole) return true;
    for (std::string_view word : {"pass", "secret", "token", "api-key", "apikey", "private-key", "signature", "mnemonic",
                                  "credential", "auth-", "-auth", "-pin", "pin-", "-pw", "pw-"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

// A later launch has its arguments logged first, with secrets masked; the first launch logs only
// its links. Either way each link is emitted in full, as a JSON string, in argument order.
void hand_over_launch_arguments(EventSink& sink, const std::vector<std::string>& args, bool later) {
    if (later) {
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string_view arg = args[i];
            if (const auto eq = arg.find('='); eq != std::string_view::npos && names_secret_value(arg)) {
                shown.push_back(std::string(arg.substr(0, eq + 1)) + "[REDACTED]");
                continue;
            }
            // Whatever follows such an option is its value, a leading "-" too.
            const std::string_view before = i > 0 ? std::string_view(args[i - 1]) : std::string_view();
            // Looks at the original previous argument, not at its masked form, so "--pin", "1234"
            // is shown as "--pin", "[REDACTED]". An option that already has its value after "="
            // does not hide the next argument.
            if (i > 0 && before.find('=') == std::string_view::npos && names_secret_value(before)) {
                shown.emplace_back("[REDACTED]");
                continue;
            }
            shown.push_back(redact_deep_link(arg));
        }
        // Arguments can carry passwords and tokens: through the redacting log.
        base::log::out("🔒 Single instance triggered with arguments: {}", format_arg_list(shown));
    }
    for (const auto& url : deep_links_in_args(args)) {
        if (later) base::log::out("🔗 Deep link received in single-instance: {}", redact_deep_link(url));
        else base::log::out("🔗 Deep link received: {}", redact_deep_link(url));
        sink.emit("ctrader_deep_link", nlohmann::json(url).dump());
    }
}

// Accepts a JSON string or an array, from which non-string elements are skipped. Parsing runs
// without exceptions, so malformed text gives an empty list, as does any other JSON type.
std::vector<std::string> deep_links_in_event_payload(std::string_view payload) {
    std::vector<std::string> out;
    nlohmann::json v = nlohmann::json::parse(payload, nullptr, false);
    if (v.is_discarded()) return out;
    if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (v.is_array()) {
        for (const auto& e : v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

std::string redact_deep_link(std::string_view url) {
    const auto mark = url.find("://");
    if (mark == std::string_view::npos) return std::string(url);  // not an address
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fmt::format("{}://…", url.substr(0, mark));
    const boost::urls::url_view& u = *parsed;
    std::string out = fmt::format("{}://{}", std::string_view(u.scheme()), std::string_view(u.encoded_host()));
    const bool more = u.has_userinfo() || u.has_port() || !(u.encoded_path().empty() || u.encoded_path() == "/") ||
                      u.has_query() || u.has_fragment();
    if (more) out += "/…";
    return out;
}

}  // namespace zz::shell

#include "data/paths/user_dirs.hpp"

namespace zz::shell {
namespace {

// A file that already holds `text` is left alone: these run at every start,
// on the window's thread, and a synced write is not free.
bool write_file_atomically(const fs::path& path, const std::string& text) {
    if (std::ifstream in(path, std::ios::binary); in) {
        // The extra byte exposes a longer file that merely begins with the text: for 10 bytes of
        // text and a 12-byte file, 11 are read and the sizes differ.
        std::string current(text.size() + 1, '\0');
        in.read(current.data(), static_cast<std::streamsize>(current.size()));
        if (static_cast<std::size_t>(in.gcount()) == text.size() && current.compare(0, text.size(), text) == 0)
            return true;
    }
    return base::write_file_locked(path, text).has_value();
}

}  // namespace

// Writes the desktop entry first and then makes it the default handler in mimeapps.list, so the
// list never names an entry that could not be written. Returns nothing on success and an error
// text otherwise. Repeating it with the same path leaves files that already match untouched.
std::optional<std::string> register_deep_link_scheme(const fs::path& executable) {
    auto data = data::data_dir();
    auto config = data::config_dir();
    if (!data || !config) return std::string("no home folder");
    const fs::path apps = *data / "applications";
    std::error_code ec;
    fs::create_directories(apps, ec);
    if (ec) return ec.message();
    const std::string mime = fmt::format("x-scheme-handler/{}", kDeepLinkScheme);
    std::string exec = executable.string();
    // Desktop-entry quoting of the program path.
    std::string quoted = "\"";
    for (char c : exec) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    const std::string entry = fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zuzorir\nComment=Zuzorir - Professional Trading Platform\n"
        "Exec={} %u\nTerminal=false\nCategories=Office;Finance;\nMimeType={};\nNoDisplay=false\n",
        quoted, mime);
    if (!write_file_atomically(apps / "zuzorir.desktop", entry)) return std::string("cannot write desktop entry");

    // mimeapps.list: set our handler in [Default Applications], keep the rest.
    fs::create_directories(*config, ec);
    const fs::path list = *config / "mimeapps.list";
    std::string text;
    if (std::ifstream in(list, std::ios::binary); in) {
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        auto nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    const std::string line = mime + "=zuzorir.desktop";
    bool in_defaults = false, done = false;
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (!l.empty() && l.front() == '[') {
            // The section is ending without a line for our scheme, so it is added before the next
            // header; later it would belong to another section.
            if (in_defaults && !done) {
                out.push_back(line);
                done = true;
            }
            in_defaults = l == "[Default Applications]";
        } else if (in_defaults && l.starts_with(mime + "=")) {
            // The first existing handler line is replaced in place and further ones for the same
            // scheme are dropped, leaving a single default. Lines in other sections are copied
            // unchanged.
            if (!done) out.push_back(line);
            done = true;
            continue;
        }
        out.push_back(l);
    }
    if (!done) {
        // A header is needed only if the file did not end inside the defaults section; an empty or
        // absent list gets both header and line.
        if (!in_defaults) out.push_back("[Default Applications]");
        out.push_back(line);
    }
    std::string result;
    // An empty last line is not written back. Comparing addresses singles out the last element, so
    // blank lines between sections survive.
    for (const auto& l : out)
        if (!(l.empty() && &l == &out.back())) result += l + "\n";
    if (!write_file_atomically(list, result)) return std::string("cannot write mimeapps.list");
    return std::nullopt;
}

}  // namespace zz::shell

#pragma once
#include "runtime/event_sink.hpp"
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Start-up helpers of the program entry that need no display.
namespace zz::shell {

// Finds ".env" in `start` or the nearest parent that has one and applies its
// assignments to the environment; variables already set (to valid UTF-8)
// keep their values. Reading stops at the first line that cannot be parsed.
// Returns the file that was read, if any.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start);
// A .env file larger than this is refused whole (reported, nothing applied).
inline constexpr std::size_t kMaxDotenvBytes = 1u << 20;

// Parses .env text into assignments, stopping at the first bad line.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// The page's script engine sizes its heap by the machine's memory: on one of
// 16 GB or more it lets the young generation reach hundreds of MB and the
// whole heap about four times what the last full collection kept before it
// collects again, so under a busy feed the page's process swings by hundreds
// of MB all day. Through the engine's environment settings it is asked for
// the sizing it uses on smaller machines, with a full collection once the
// heap has grown by half (instead of doubled) since the last one; a value the
// trader set is kept. Call it first in the program, before any thread starts
// and before the web view's processes (which take the program's environment)
// are started.
void prepare_page_engine_environment();
struct PageEngineSetting {
    const char* name;
    const char* value;
};
inline constexpr PageEngineSetting kPageEngineSettings[] = {
    {"JSC_aggressiveHeapThresholdInMB", "4294967295"},  // no machine is that large
    {"JSC_smallHeapGrowthFactor", "1.5"},
};

// How often at most the page is handed a quote batch (and takes prices in),
// from `ZZ_QUOTES_EVERY_MS`: a whole number of milliseconds from 0 to 1000.
// Anything else (an unset or empty value too) keeps `fallback`.
inline constexpr const char* kQuotesEverySetting = "ZZ_QUOTES_EVERY_MS";
std::chrono::milliseconds quotes_every_setting(const char* value, std::chrono::milliseconds fallback);

// The deep-link scheme and prefix of the program.
inline constexpr std::string_view kDeepLinkScheme = "zuzorir";
inline constexpr std::string_view kDeepLinkPrefix = "zuzorir://";

// An argument list as the log shows it: ["a", "b\"c"].
std::string format_arg_list(const std::vector<std::string>& args);

// The arguments of a later launch that are deep links, in order.
std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args);

// The URLs a deep-link event payload carries: one JSON string, or the string
// elements of an array; anything else carries none.
std::vector<std::string> deep_links_in_event_payload(std::string_view payload);

// A deep link for the log: scheme and host only. User info, path, query and
// fragment can carry sign-in codes and tokens; "/…" marks that something was
// left out. Text that is not an address is shown as it is.
std::string redact_deep_link(std::string_view url);

// A launch's arguments reach the interface: each deep link among them is
// logged (redacted) and emitted as "ctrader_deep_link", in order. A later
// launch (`later`) first logs its whole argument list, redacted.
void hand_over_launch_arguments(EventSink& sink, const std::vector<std::string>& args, bool later);

}  // namespace zz::shell

namespace zz::shell {

// Registers the deep-link scheme with the desktop: a desktop entry
// "zuzorir.desktop" in the user's applications folder that opens
// `executable` with the URL, and the scheme's default handler in
// "mimeapps.list" (other entries are kept). Failures are returned, not shown.
std::optional<std::string> register_deep_link_scheme(const std::filesystem::path& executable);

}  // namespace zz::shell

#pragma once
// The page's side of the bridge, read and checked without a display: a
// message of the page becomes a command name with its arguments, and a
// facility command's arguments are checked before the shell acts on them, so
// a bad message gets an error reply and never ends the program.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zz::shell {

struct PageMessage {
    std::string cmd;
    nlohmann::json args;  // an empty object when the page sent none
};

// Size caps of one page message, checked before it is parsed: far above any
// message the page sends (the largest are saved files), far below what would
// keep the main thread parsing for seconds.
inline constexpr std::size_t kMaxPageMessageBytes = 32u << 20;
inline constexpr std::size_t kMaxCommandNameBytes = 128;

// A page message is refused by the length its string reports, before its text
// is copied out of the page's value: that length (UTF-16 code units) is never
// more than the message's UTF-8 bytes, so a string longer than the cap is
// over it in bytes as well.
std::expected<void, std::string> check_page_message_length(std::uint64_t length);

// Reads {"cmd": name, "args": value} with the project's JSON reader and its
// nesting limit, before anything copies the value.
std::expected<PageMessage, std::string> read_page_message(std::string_view text);

// An event's text goes to the page in pieces of at most `max_bytes` (a
// page of chart history is megabytes, and the web view's trip into the page
// costs more per byte the larger one message is). Pieces end on UTF-8
// character boundaries, so each is valid UTF-8 when the whole is; their
// concatenation is `text`. A text of at most `max_bytes` is one piece.
inline constexpr std::size_t kEventPieceBytes = 512u << 10;
std::vector<std::string_view> event_pieces(std::string_view text, std::size_t max_bytes = kEventPieceBytes);

// The facility commands the shell serves, with their checked arguments.
struct QueryCall {};  // window, app and permission queries, listen/unlisten
struct EmitCall {
    std::string event;
    nlohmann::json payload;  // null when absent
};
struct OpenUrlCall {
    std::string url;
    std::optional<std::string> with;
};
struct NotifyCall {
    std::string title;
    std::optional<std::string> body;
};
using FacilityCall = std::variant<QueryCall, EmitCall, OpenUrlCall, NotifyCall>;

// Checks the arguments of facility command `cmd` ("plugin:<facility>|<name>");
// the error is the text the page gets. Commands the shell does not serve
// answer "Command {} is not supported by this shell".
std::expected<FacilityCall, std::string> check_facility_call(std::string_view cmd, nlohmann::json&& args);

}  // namespace zz::shell

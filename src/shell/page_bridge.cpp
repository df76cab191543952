/*
 * Checks what the page sends and cuts up what is sent to it, keeping no state between calls. A
 * message can be refused by its reported length, then `read_page_message` parses it into a name
 * and arguments, and `check_facility_call` consumes such arguments to produce a variant saying
 * which kind of call was made. Failures travel as text in the error side of `std::expected`.
 * `event_pieces` serves the other direction.
 */
#include "shell/page_bridge.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "records/json/core.hpp"

namespace zz::shell {
namespace {

// Matched by whole name and accepted without a look at their arguments, so code acting on a
// `QueryCall` has had nothing about them verified.
constexpr std::array kQueries = {
    "plugin:event|listen",         "plugin:event|unlisten",          "plugin:window|outer_size",
    "plugin:window|inner_size",    "plugin:window|outer_position",   "plugin:window|inner_position",
    "plugin:window|is_maximized",  "plugin:window|scale_factor",     "plugin:window|title",
    "plugin:app|version",          "plugin:app|name",                "plugin:app|identifier",
    "plugin:notification|is_permission_granted",
};

// Reads the optional text `key` of `args` (absent or null gives nothing);
// a value of another kind is refused the way the command reader words it.
std::expected<std::optional<std::string>, std::string> text_arg(std::string_view cmd, const nlohmann::json& args,
                                                                std::string_view key) {
    // On a value that is not an object `find` gives `end()`, which would pass for an absent key;
    // callers check the kind first.
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        // "plugin:event|emit" gives "emit". Without a bar, `npos + 1` wraps to 0 and the whole
        // name stays.
        const auto name = cmd.substr(cmd.find('|') + 1);
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string",
                                           key, name, records::json::describe_value(*it)));
    }
    return it->get<std::string>();
}

// An outer error means the wrong kind of value, an empty optional inside means absent or null. An
// empty string counts as present.
std::expected<std::string, std::string> required_text(std::string_view cmd, const nlohmann::json& args,
                                                      std::string_view key) {
    auto v = text_arg(cmd, args, key);
    if (!v) return std::unexpected(v.error());
    if (!*v) {
        const auto name = cmd.substr(cmd.find('|') + 1);
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, name, name, key));
    }
    return std::move(**v);
}

std::string not_an_object(std::string_view cmd, const nlohmann::json& args) {
    return fmt::format("invalid args for command `{}`: invalid type: {}, expected a map",
                       cmd.substr(cmd.find('|') + 1), records::json::describe_value(args));
}

}  // namespace

// Exactly 33554432 passes. Passing is not enough by itself: 20000000 two-byte characters pass here
// but make 40000000 bytes, which `read_page_message` refuses.
std::expected<void, std::string> check_page_message_length(std::uint64_t length) {
    if (length > kMaxPageMessageBytes)
        return std::unexpected(
            fmt::format("Malformed bridge message: more than the limit of {} bytes", kMaxPageMessageBytes));
    return {};
}

std::expected<PageMessage, std::string> read_page_message(std::string_view text) {
    if (text.size() > kMaxPageMessageBytes)
        return std::unexpected(fmt::format("Malformed bridge message: {} bytes is more than the limit of {} bytes",
                                           text.size(), kMaxPageMessageBytes));
    auto parsed = records::json::json_value_from_slice(text);
    if (!parsed) return std::unexpected("Malformed bridge message: " + parsed.error());
    auto& msg = *parsed;
    auto cmd = msg.is_object() ? msg.find("cmd") : msg.end();
    // The order matters: `cmd` is dereferenced only once the message is known to be an object
    // holding that key.
    if (!msg.is_object() || cmd == msg.end() || !cmd->is_string())
        return std::unexpected(std::string("Malformed bridge message"));
    // Names are echoed in replies and logs: a long one is no command anyway.
    if (cmd->get_ref<const std::string&>().size() > kMaxCommandNameBytes)
        return std::unexpected(fmt::format("Malformed bridge message: a command name is at most {} bytes",
                                           kMaxCommandNameBytes));
    PageMessage out;
    out.cmd = std::move(cmd->get_ref<std::string&>());
    auto args = msg.find("args");
    // The arguments may be of any JSON kind here, even null; `check_facility_call` tests for an
    // object where it needs one.
    out.args = args == msg.end() ? nlohmann::json::object() : std::move(*args);
    return out;
}

std::expected<FacilityCall, std::string> check_facility_call(std::string_view cmd, nlohmann::json&& args) {
    for (std::string_view q : kQueries)
        if (cmd == q) return QueryCall{};
    const bool emit = cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to";
    const bool open_url = cmd == "plugin:opener|open_url";
    const bool notify = cmd == "plugin:notification|notify" || cmd == "plugin:notification|show";
    if (!emit && !open_url && !notify) return std::unexpected(fmt::format("Command {} is not supported by this shell", cmd));
    // Tested after the name, so an unknown command is reported as unsupported whatever its
    // arguments are.
    if (!args.is_object()) return std::unexpected(not_an_object(cmd, args));
    if (emit) {
        auto event = required_text(cmd, args, "event");
        if (!event) return std::unexpected(event.error());
        // `emit_to` takes this path too; only `event` and `payload` are read. A payload sent as
        // null looks the same as an absent one.
        EmitCall call{std::move(*event), nullptr};
        if (auto p = args.find("payload"); p != args.end()) call.payload = std::move(*p);
        return call;
    }
    if (open_url) {
        auto url = required_text(cmd, args, "url");
        if (!url) return std::unexpected(url.error());
        auto with = text_arg(cmd, args, "with");
        if (!with) return std::unexpected(with.error());
        return OpenUrlCall{std::move(*url), std::move(*with)};
    }
    // Notifications take their fields from "options" when the page wraps them.
    nlohmann::json* o = &args;
    // Once "options" is present, a title or body beside it is not read. A null "options" is
    // refused, unlike a null title.
    if (auto it = args.find("options"); it != args.end()) {
        if (!it->is_object()) return std::unexpected(not_an_object(cmd, *it));
        o = &*it;
    }
    auto title = text_arg(cmd, *o, "title");
    if (!title) return std::unexpected(title.error());
    auto body = text_arg(cmd, *o, "body");
    if (!body) return std::unexpected(body.error());
    // The default replaces an absent or null title, while an empty one is kept.
    return NotifyCall{title->value_or("Zuzorir"), std::move(*body)};
}

// The pieces are views into `text`, so its storage must outlive them unchanged.
std::vector<std::string_view> event_pieces(std::string_view text, std::size_t max_bytes) {
    std::vector<std::string_view> out;
    // A character is at most four bytes: a smaller piece could hold none.
    max_bytes = std::max<std::size_t>(max_bytes, 4);
    while (text.size() > max_bytes) {
        // `text[cut]` is the first byte of the next piece, and is in range because the text is
        // longer than `max_bytes`. With a limit of 4, "abcé" (5 bytes) has a continuation byte at
        // 4, so the cut moves to 3 and gives "abc" and "é".
        std::size_t cut = max_bytes;
        // Back over continuation bytes (10xxxxxx) to the start of a character.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // A cut of 0 would remove nothing and the loop would never end.
        if (cut == 0) cut = max_bytes;  // not UTF-8: cut where the size says
        out.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    // Runs for an empty text too, so the result has at least one piece.
    out.push_back(text);
    return out;
}

}  // namespace zz::shell

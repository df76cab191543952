/*
 * Sends raw page messages through the shell's checks and compares the error text the page would
 * get back. A message goes to read_page_message for its size, JSON and command name, and a command
 * with the plugin: prefix goes on to check_facility_call, which checks the arguments and turns
 * them into a typed call. The other tests cover the length check, the values kept after checking
 * and the splitting of long events. Some expectations search kBridgeScript for literal text, so
 * limits and messages have to change there and here together.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "shell/bridge_script.hpp"
#include "shell/page_bridge.hpp"

using namespace zz::shell;

namespace {

// One message of the page through both checks: the reply text on refusal,
// "" when the shell would act on it.
std::string refusal(const std::string& text) {
    auto msg = read_page_message(text);
    if (!msg) return msg.error();
    // Other commands stop here with their arguments unchecked, so "" for them means only that the
    // message could be read, not that the command exists.
    if (!msg->cmd.starts_with("plugin:")) return "";
    auto call = check_facility_call(msg->cmd, std::move(msg->args));
    return call ? "" : call.error();
}

// nested(3) is "[[[]]]", valid JSON three levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PageBridge, BadMessagesAndArgumentsGetAnErrorReply) {
    // Refused by its size before parsing.
    const std::string huge = R"({"cmd":"save_symbol_cache","args":{"symbols":")" + std::string(kMaxPageMessageBytes, 'S') + R"("}})";
    struct Case {
        std::string text;
        std::string reply;  // "" when accepted; a prefix otherwise
    };
    // The nesting cases lie on both sides of the depth limit: 120 arrays inside the args and
    // message objects make 122 levels and pass, 100000 are refused. The name cases do the same for
    // 128 bytes. A null `with` counts as absent, and notify passes without a title.
    const Case cases[] = {
        {R"({"cmd":"plugin:opener|open_url","args":"x"})",
         "invalid args for command `open_url`: invalid type: string \"x\", expected a map"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":5}})",
         "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
        {R"({"cmd":"plugin:opener|open_url","args":{}})",
         "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":"https://a.example","with":[1]}})",
         "invalid args `with` for command `open_url`: invalid type: sequence, expected a string"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":"https://a.example","with":null}})", ""},
        {R"({"cmd":"plugin:notification|notify","args":{"title":5}})",
         "invalid args `title` for command `notify`: invalid type: integer `5`, expected a string"},
        {R"({"cmd":"plugin:notification|notify","args":{"options":{"title":"t","body":false}}})",
         "invalid args `body` for command `notify`: invalid type: boolean `false`, expected a string"},
        {R"({"cmd":"plugin:notification|show","args":{"options":7}})",
         "invalid args for command `show`: invalid type: integer `7`, expected a map"},
        {R"({"cmd":"plugin:notification|notify","args":{}})", ""},
        {R"({"cmd":"plugin:event|emit","args":{"payload":1}})",
         "invalid args `event` for command `emit`: command emit missing required key event"},
        {R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + nested(120) + "}}", ""},
        {R"({"cmd":"plugin:window|outer_size","args":)" + nested(100) + "}", ""},
        {R"({"cmd":"plugin:window|set_title","args":{}})", "Command plugin:window|set_title is not supported by this shell"},
        {R"({"cmd":"get_panel_sizes","args":)" + nested(100000) + "}", "Malformed bridge message: recursion limit exceeded"},
        {R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + nested(100000) + "}}",
         "Malformed bridge message: recursion limit exceeded"},
        {std::string(100000, '{'), "Malformed bridge message"},
        {"not json", "Malformed bridge message"},
        {R"({"cmd":5})", "Malformed bridge message"},
        {R"(["cmd"])", "Malformed bridge message"},
        {R"({"cmd":"get_panel_sizes"})", ""},
        {R"({"cmd":")" + std::string(129, 'x') + R"("})", "Malformed bridge message: a command name is at most 128 bytes"},
        {R"({"cmd":")" + std::string(128, 'x') + R"("})", ""},
        {huge, "Malformed bridge message: " + std::to_string(huge.size()) + " bytes is more than the limit of"},
    };
    for (const auto& c : cases) {
        // Cut short because the oversized case would put its whole text of over 32 MB into a
        // failure report.
        SCOPED_TRACE(c.text.substr(0, 120));
        const std::string got = refusal(c.text);
        // An empty reply needs its own comparison: every string starts with "", so the prefix
        // check would let a refusal through.
        if (c.reply.empty()) EXPECT_EQ(got, "");
        else EXPECT_TRUE(got.starts_with(c.reply)) << got;
    }
}

// A message is refused by its length before its text is copied, with the
// same words in the page's bridge script (which refuses it before posting).
TEST(PageBridge, OversizedMessagesAreRefusedByTheirLength) {
    EXPECT_TRUE(check_page_message_length(0));
    EXPECT_TRUE(check_page_message_length(kMaxPageMessageBytes));
    // One byte over, 300 MiB, and the largest 64-bit value, which would slip through if the length
    // were narrowed or added to before comparing.
    for (std::uint64_t n : {std::uint64_t{kMaxPageMessageBytes} + 1, std::uint64_t{300} << 20, ~std::uint64_t{0}}) {
        auto r = check_page_message_length(n);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error(), "Malformed bridge message: more than the limit of 33554432 bytes");
        // The quotes are part of the search, so the script must hold this text as one whole string
        // literal.
        EXPECT_NE(kBridgeScript.find("'" + r.error() + "'"), std::string_view::npos) << "the page's text differs";
    }
    EXPECT_NE(kBridgeScript.find("text.length > " + std::to_string(kMaxPageMessageBytes)), std::string_view::npos);
}

TEST(PageBridge, CheckedArgumentsKeepTheirValues) {
    auto msg = read_page_message(R"({"cmd":"plugin:notification|notify","args":{"options":{"body":"b"}}})");
    ASSERT_TRUE(msg);
    auto call = check_facility_call(msg->cmd, std::move(msg->args));
    ASSERT_TRUE(call) << call.error();
    // A reference into `call`, so it must not be read once `call` is assigned again below.
    const auto& note = std::get<NotifyCall>(*call);
    // The message gives no title, so this is the default; the body is found inside `options`.
    EXPECT_EQ(note.title, "Zuzorir");
    EXPECT_EQ(note.body, "b");

    msg = read_page_message(R"({"cmd":"plugin:event|emit","args":{"event":"deep-link://new-url","payload":["a",7]}})");
    ASSERT_TRUE(msg);
    call = check_facility_call(msg->cmd, std::move(msg->args));
    ASSERT_TRUE(call);
    // The payload stays JSON of whatever type was sent; dump() writes it without spaces.
    EXPECT_EQ(std::get<EmitCall>(*call).payload.dump(), R"(["a",7])");

    msg = read_page_message(R"({"cmd":"save_symbol_cache"})");
    ASSERT_TRUE(msg);
    // Missing args become an empty object, not null.
    EXPECT_EQ(msg->args, nlohmann::json::object());
}

// A long event's pieces: each within the size, each valid UTF-8 (none
// starts inside a character), and together the whole text.
TEST(PageBridge, LongEventsGoInPiecesOnCharacterBoundaries) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
    std::string mixed;
    // Characters of 3, 4 and 2 x 1 bytes in turn, 120 bytes in all, so the cuts fall at changing
    // places within them.
    for (int i = 0; i < 40; ++i) mixed += (i % 3 == 0 ? euro : i % 3 == 1 ? clef : std::string("ab"));
    struct Case {
        std::string text;
        std::size_t max;
        std::size_t pieces;  // 0: not checked
    };
    // Empty text still makes one piece, so the event is not lost. 20 bytes at 8 go as 8, 8 and 4.
    // The last case, 3145728 bytes in 6 pieces, needs kEventPieceBytes to be at least 524288.
    const Case cases[] = {
        {"", 8, 1},
        {"12345678", 8, 1},
        {"123456789", 8, 2},
        {std::string(20, 'x'), 8, 3},
        {mixed, 4, 0},
        {mixed, 5, 0},
        {mixed, 7, 0},
        {mixed, 1, 0},  // below one character: four bytes a piece
        {std::string(3u << 20, '{'), kEventPieceBytes, 6},
    };
    for (const auto& c : cases) {
        const auto pieces = event_pieces(c.text, c.max);
        std::string joined;
        for (auto p : pieces) {
            // A UTF-8 character takes up to four bytes and is kept whole, so a smaller max cannot
            // be held to.
            EXPECT_LE(p.size(), std::max<std::size_t>(c.max, 4));
            // Bytes inside a character have the form 10xxxxxx: the euro's second byte 0x82 masks
            // to 0x80, its first, 0xE2, to 0xC0. The empty test comes first because front() needs
            // a character.
            EXPECT_TRUE(p.empty() || (static_cast<unsigned char>(p.front()) & 0xC0) != 0x80) << c.max;
            joined += p;
        }
        EXPECT_EQ(joined, c.text) << c.max;
        if (c.pieces) {
            EXPECT_EQ(pieces.size(), c.pieces) << c.text.size() << " " << c.max;
        }
    }
    // The page joins the pieces in order before reading the text.
    EXPECT_NE(kBridgeScript.find("_piece: (event, index, count, piece)"), std::string_view::npos);
}

}  // namespace


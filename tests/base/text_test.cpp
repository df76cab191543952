/*
 * Checks text helpers byte for byte against fixed tables: quoting, UTF-8 decoding, base64, OS
 * error texts and the escaping of log lines. Table rows are string views written with the sv
 * suffix, so an embedded NUL counts towards the length instead of ending the text. Related
 * functions are run on the same row, so that for example the validity check, the first fault, the
 * lossy text and the decoder have to agree with one another. Many hex escapes are closed by
 * splitting the literal, because a hex digit written directly after one would be read as part of
 * it.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/os_error.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace zz::base {
namespace {
using namespace std::literals;

// Each style's output for one input, as its callers printed it before the
// styles were shared: the JSON reader's value descriptions (unicode), the
// front end's token texts (controls), the checker's and compiler
// diagnostics' texts (control_bytes) and the start-up argument list (c0_bytes).
struct QuoteRow {
    // An empty unicode column marks input that is not valid UTF-8, for which that style is not
    // called. It cannot be confused with a real result, since even empty input gives two quote
    // characters.
    std::string_view in, unicode, controls, control_bytes, c0_bytes;
};

const QuoteRow kQuoteRows[] = {
    {""sv, "\"\""sv, "\"\""sv, "\"\""sv, "\"\""sv},
    {"plain"sv, "\"plain\""sv, "\"plain\""sv, "\"plain\""sv, "\"plain\""sv},
    {"a\"b\\c"sv, "\"a\\\"b\\\\c\""sv, "\"a\\\"b\\\\c\""sv, "\"a\\\"b\\\\c\""sv, "\"a\\\"b\\\\c\""sv},
    {"t\x09""n\x0A""r\x0D"""sv, "\"t\\tn\\nr\\r\""sv, "\"t\\tn\\nr\\r\""sv, "\"t\\tn\\nr\\r\""sv, "\"t\\tn\\nr\\r\""sv},
    {"nul\x00""x"sv, "\"nul\\0x\""sv, "\"nul\\0x\""sv, "\"nul\\0x\""sv, "\"nul\\u{0}x\""sv},
    {"\x01""\x1F""\x7F"""sv, "\"\\u{1}\\u{1f}\\u{7f}\""sv, "\"\\u{1}\\u{1f}\\u{7f}\""sv, "\"\\u{1}\\u{1f}\\u{7f}\""sv, "\"\\u{1}\\u{1f}\x7F""\""sv},
    {"\xC2""\x85"" c1"sv, "\"\\u{85} c1\""sv, "\"\\u{85} c1\""sv, "\"\xC2""\x85"" c1\""sv, "\"\xC2""\x85"" c1\""sv},
    {"\xE2""\x80""\x8B"" zw"sv, "\"\\u{200b} zw\""sv, "\"\xE2""\x80""\x8B"" zw\""sv, "\"\xE2""\x80""\x8B"" zw\""sv, "\"\xE2""\x80""\x8B"" zw\""sv},
    {"\xCC""\x81"" comb"sv, "\"\\u{301} comb\""sv, "\"\xCC""\x81"" comb\""sv, "\"\xCC""\x81"" comb\""sv, "\"\xCC""\x81"" comb\""sv},
    {"caf\xC3""\xA9"" \xE2""\x82""\xAC"" \xF0""\x9F""\x98""\x80"""sv, "\"caf\xC3""\xA9"" \xE2""\x82""\xAC"" \xF0""\x9F""\x98""\x80""\""sv, "\"caf\xC3""\xA9"" \xE2""\x82""\xAC"" \xF0""\x9F""\x98""\x80""\""sv, "\"caf\xC3""\xA9"" \xE2""\x82""\xAC"" \xF0""\x9F""\x98""\x80""\""sv, "\"caf\xC3""\xA9"" \xE2""\x82""\xAC"" \xF0""\x9F""\x98""\x80""\""sv},
    {"\xE2""\x80""\xA8"" ls"sv, "\"\\u{2028} ls\""sv, "\"\xE2""\x80""\xA8"" ls\""sv, "\"\xE2""\x80""\xA8"" ls\""sv, "\"\xE2""\x80""\xA8"" ls\""sv},
    {"\xC2""\xA0"" nbsp"sv, "\"\\u{a0} nbsp\""sv, "\"\xC2""\xA0"" nbsp\""sv, "\"\xC2""\xA0"" nbsp\""sv, "\"\xC2""\xA0"" nbsp\""sv},
    {"'single'"sv, "\"'single'\""sv, "\"'single'\""sv, "\"'single'\""sv, "\"'single'\""sv},
    {"\xEE""\x80""\x80"" pua"sv, "\"\\u{e000} pua\""sv, "\"\xEE""\x80""\x80"" pua\""sv, "\"\xEE""\x80""\x80"" pua\""sv, "\"\xEE""\x80""\x80"" pua\""sv},
    {"\xFF"" bad"sv, {}, "\"\xEF""\xBF""\xBD"" bad\""sv, "\"\xFF"" bad\""sv, "\"\xFF"" bad\""sv},
    {"\xE2""\x82"" trunc"sv, {}, "\"\xEF""\xBF""\xBD""\xEF""\xBF""\xBD"" trunc\""sv, "\"\xE2""\x82"" trunc\""sv, "\"\xE2""\x82"" trunc\""sv},
    {"\xED""\xA0""\x80"" sur"sv, {}, "\"\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD"" sur\""sv, "\"\xED""\xA0""\x80"" sur\""sv, "\"\xED""\xA0""\x80"" sur\""sv},
    {"\xC0""\xAF"" over"sv, {}, "\"\xEF""\xBF""\xBD""\xEF""\xBF""\xBD"" over\""sv, "\"\xC0""\xAF"" over\""sv, "\"\xC0""\xAF"" over\""sv},
    {"\xF4""\x90""\x80""\x80"" big"sv, {}, "\"\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD"" big\""sv, "\"\xF4""\x90""\x80""\x80"" big\""sv, "\"\xF4""\x90""\x80""\x80"" big\""sv},
    {"\xF0""\x9F""\x98"""sv, {}, "\"\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\""sv, "\"\xF0""\x9F""\x98""\""sv, "\"\xF0""\x9F""\x98""\""sv},
};

TEST(DebugQuote, EachStyleKeepsItsCallersText) {
    for (const QuoteRow& r : kQuoteRows) {
        // The unicode style is given valid text only (the JSON reader checks first).
        if (utf8::valid(r.in)) {
            EXPECT_EQ(debug_quote(r.in, QuoteStyle::unicode), r.unicode) << r.in;
        }
        // The other three styles must cope with any bytes, so they run on every row, ill-formed
        // ones included.
        EXPECT_EQ(debug_quote(r.in, QuoteStyle::controls), r.controls) << r.in;
        EXPECT_EQ(debug_quote(r.in, QuoteStyle::control_bytes), r.control_bytes) << r.in;
        EXPECT_EQ(debug_quote(r.in, QuoteStyle::c0_bytes), r.c0_bytes) << r.in;
    }
}

TEST(DebugQuote, CharactersAndOtherDelimiters) {
    // The delimiter is an apostrophe here, so code point 39 is escaped and the double quote, 34,
    // is not. Printable characters beyond ASCII come out as their UTF-8 bytes: 233 becomes C3 A9.
    const std::pair<char32_t, std::string_view> chars[] = {
        {97, "'a'"},
        {39, "'\\''"},
        {34, "'\"'"},
        {10, "'\\n'"},
        {0, "'\\0'"},
        {127, "'\\u{7f}'"},
        {133, "'\\u{85}'"},
        {233, "'\xC3""\xA9""'"},
        {128512, "'\xF0""\x9F""\x98""\x80""'"},
    };
    for (const auto& [c, want] : chars) EXPECT_EQ(debug_char(c), want) << static_cast<unsigned>(c);
    // The third argument replaces the surrounding quote, and the escaping follows it: the
    // apostrophe inside gets a backslash, the double quotes do not.
    EXPECT_EQ(debug_quote("it's \"x\"", QuoteStyle::controls, '\''), "'it\\'s \"x\"'");
}

// Decoding: the first fault (offset, bad length or "incomplete"), the lossy
// text (one U+FFFD per maximal ill-formed part), the character count and the
// decoded sequence (code point / bytes taken).
struct Utf8Row {
    std::string_view in;
    std::string_view fault;  // "" when valid, else "len@offset" or "incomplete@offset"
    std::string_view lossy;
    // Counts as the decoder steps, not as the lossy text reads: E2 82 followed by " trunc" is 2 +
    // 6 = 8, although the lossy text shows only one replacement character for the two bytes.
    std::size_t count;
    // One "hex code point/bytes taken," entry per step, so "20AC/3," is U+20AC read from three
    // bytes.
    std::string_view decoded;
};

// The faulty rows show how a fault's length is found. E2 82 before a space is a good start cut
// short, so both bytes form one fault, "2@0". In ED A0 80 the second byte may not follow ED, so
// the fault is 1 byte and each byte is replaced separately. F0 9F 98 at the end of the input could
// still be completed by a further byte, hence "incomplete".
const Utf8Row kUtf8Rows[] = {
    {""sv, ""sv, ""sv, 0, ""sv},
    {"plain"sv, ""sv, "plain"sv, 5, "70/1,6C/1,61/1,69/1,6E/1,"sv},
    {"a\"b\\c"sv, ""sv, "a\"b\\c"sv, 5, "61/1,22/1,62/1,5C/1,63/1,"sv},
    {"t\x09""n\x0A""r\x0D"""sv, ""sv, "t\x09""n\x0A""r\x0D"""sv, 6, "74/1,9/1,6E/1,A/1,72/1,D/1,"sv},
    {"nul\x00""x"sv, ""sv, "nul\x00""x"sv, 5, "6E/1,75/1,6C/1,0/1,78/1,"sv},
    {"\x01""\x1F""\x7F"""sv, ""sv, "\x01""\x1F""\x7F"""sv, 3, "1/1,1F/1,7F/1,"sv},
    {"\xC2""\x85"" c1"sv, ""sv, "\xC2""\x85"" c1"sv, 4, "85/2,20/1,63/1,31/1,"sv},
    {"\xE2""\x80""\x8B"" zw"sv, ""sv, "\xE2""\x80""\x8B"" zw"sv, 4, "200B/3,20/1,7A/1,77/1,"sv},
    {"\xCC""\x81"" comb"sv, ""sv, "\xCC""\x81"" comb"sv, 6, "301/2,20/1,63/1,6F/1,6D/1,62/1,"sv},
    {"caf\xC3""\xA9"" \xE2""\x82""\xAC"" \xF0""\x9F""\x98""\x80"""sv, ""sv, "caf\xC3""\xA9"" \xE2""\x82""\xAC"" \xF0""\x9F""\x98""\x80"""sv, 8, "63/1,61/1,66/1,E9/2,20/1,20AC/3,20/1,1F600/4,"sv},
    {"\xE2""\x80""\xA8"" ls"sv, ""sv, "\xE2""\x80""\xA8"" ls"sv, 4, "2028/3,20/1,6C/1,73/1,"sv},
    {"\xC2""\xA0"" nbsp"sv, ""sv, "\xC2""\xA0"" nbsp"sv, 6, "A0/2,20/1,6E/1,62/1,73/1,70/1,"sv},
    {"'single'"sv, ""sv, "'single'"sv, 8, "27/1,73/1,69/1,6E/1,67/1,6C/1,65/1,27/1,"sv},
    {"\xEE""\x80""\x80"" pua"sv, ""sv, "\xEE""\x80""\x80"" pua"sv, 5, "E000/3,20/1,70/1,75/1,61/1,"sv},
    {"\xFF"" bad"sv, "1@0"sv, "\xEF""\xBF""\xBD"" bad"sv, 5, "FFFD/1,20/1,62/1,61/1,64/1,"sv},
    {"\xE2""\x82"" trunc"sv, "2@0"sv, "\xEF""\xBF""\xBD"" trunc"sv, 8, "FFFD/1,FFFD/1,20/1,74/1,72/1,75/1,6E/1,63/1,"sv},
    {"\xED""\xA0""\x80"" sur"sv, "1@0"sv, "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD"" sur"sv, 7, "FFFD/1,FFFD/1,FFFD/1,20/1,73/1,75/1,72/1,"sv},
    {"\xC0""\xAF"" over"sv, "1@0"sv, "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD"" over"sv, 7, "FFFD/1,FFFD/1,20/1,6F/1,76/1,65/1,72/1,"sv},
    {"\xF4""\x90""\x80""\x80"" big"sv, "1@0"sv, "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD"" big"sv, 8, "FFFD/1,FFFD/1,FFFD/1,FFFD/1,20/1,62/1,69/1,67/1,"sv},
    {"\xF0""\x9F""\x98"""sv, "incomplete@0"sv, "\xEF""\xBF""\xBD"""sv, 3, "FFFD/1,FFFD/1,FFFD/1,"sv},
};

TEST(Utf8, CheckDecodeAndReplace) {
    for (const Utf8Row& r : kUtf8Rows) {
        std::string fault;
        // A missing error_length means the input ended inside a sequence; a present one gives the
        // number of bad bytes. valid_up_to is the length of the good text before the fault, which
        // is also its offset.
        if (auto e = utf8::first_error(r.in))
            fault = (e->error_length ? std::to_string(*e->error_length) : std::string("incomplete")) + "@" +
                    std::to_string(e->valid_up_to);
        EXPECT_EQ(fault, r.fault) << r.in;
        EXPECT_EQ(utf8::valid(r.in), r.fault.empty()) << r.in;
        EXPECT_EQ(utf8::lossy(r.in), r.lossy) << r.in;
        EXPECT_EQ(utf8::count(r.in), r.count) << r.in;
        std::string decoded, reencoded;
        // The header has no increment: the decoder's own length moves the index, so it must be at
        // least 1 even on a fault or the loop would not end.
        for (std::size_t i = 0; i < r.in.size();) {
            const auto d = utf8::decode(r.in, i);
            // Large enough for the longest entry: 8 hex digits, a slash, 20 digits for a 64-bit
            // size, a comma and the terminator make 31.
            char buf[32];
            std::snprintf(buf, sizeof buf, "%X/%zu,", static_cast<unsigned>(d.c), d.length);
            decoded += buf;
            utf8::append(reencoded, d.c);
            i += d.length;
        }
        EXPECT_EQ(decoded, r.decoded) << r.in;
        // Decoding and encoding again gives the lossy text, byte for byte, where
        // every fault is one byte long.
        if (r.fault.empty()) {
            // Faulty rows are left out because E2 82 would be encoded again as two replacement
            // characters, while its lossy text has one.
            EXPECT_EQ(reencoded, r.in);
        }
    }
}

TEST(Utf8, FaultsPastAValidPrefix) {
    // Faults after good text, so the offsets are not zero: ten digits and then E2 82 before "("
    // give "2@10", and a four-byte character followed by a broken one gives "3@4". E0 80 80 is an
    // overlong form, refused at its first byte. The last row holds U+FFFF and U+10FFFF, the
    // highest code point, and both are valid.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abcdefghijk\xC3", "incomplete@11"}, {"0123456789\xE2\x82(", "2@10"}, {"\xF0\x9F\x98\x80\xF0\x9F\x98x", "3@4"},
        {"\xE0\x80\x80", "1@0"}, {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", ""},
    };
    for (const auto& [in, want] : cases) {
        std::string fault;
        if (auto e = utf8::first_error(in))
            fault = (e->error_length ? std::to_string(*e->error_length) : std::string("incomplete")) + "@" +
                    std::to_string(e->valid_up_to);
        EXPECT_EQ(fault, want) << in;
    }
}

struct Base64Row {
    std::string_view text;
    bool ok;
    std::string_view result;  // the bytes, or the failure text
};

// Bits that do not fit into the output must be zero. "Zg==" is accepted since g is 32, binary
// 100000, but in "Zh==" h is 33 and its last bit would be lost; 104 is the character code of h.
// The texts also fix which fault is named: "Zm9v!" has a bad length too, yet the symbol is
// reported. "ABCD" is 0, 1, 2, 3 in six bits each, which makes the bytes 00 10 83.
const Base64Row kBase64Rows[] = {
    {""sv, true, ""sv},
    {"Zg=="sv, true, "f"sv},
    {"Zm8="sv, true, "fo"sv},
    {"Zm9v"sv, true, "foo"sv},
    {"Zh=="sv, false, "Invalid last symbol 104, offset 1."sv},
    {"Zm9="sv, false, "Invalid last symbol 57, offset 2."sv},
    {"Zg="sv, false, "Invalid input length."sv},
    {"Z==="sv, false, "Invalid symbol 61, offset 1."sv},
    {"Zm9v!"sv, false, "Invalid symbol 33, offset 4."sv},
    {"Zm 9v"sv, false, "Invalid symbol 32, offset 2."sv},
    {"===="sv, false, "Invalid symbol 61, offset 0."sv},
    {"Zg==Zg=="sv, false, "Invalid symbol 61, offset 2."sv},
    {"A"sv, false, "Invalid input length."sv},
    {"AB"sv, false, "Invalid input length."sv},
    {"ABC"sv, false, "Invalid input length."sv},
    {"ABCD"sv, true, "\x00\x10\x83"sv},
};

TEST(Base64, StrictDecodingWithItsFailureTexts) {
    for (const Base64Row& r : kBase64Rows) {
        auto got = base64_decode(r.text);
        // This has to stop the test on a mismatch, because the next line reads either the value or
        // the error, and the wrong one may not be accessed.
        ASSERT_EQ(got.has_value(), r.ok) << r.text;
        EXPECT_EQ(r.ok ? *got : got.error(), r.result) << r.text;
        if (r.ok) {
            // Since leftover bits and loose padding are refused, accepted text is the one encoding
            // of its bytes and must come back unchanged.
            EXPECT_EQ(base64_encode(*got), r.text);
        }
    }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // The lengths cover each remainder of a division by three, so no, one and two padding
    // characters, plus the empty input. 256 takes in every byte value.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
        const std::string in = bytes.substr(0, n);
        const std::string text = base64_encode(in);
        // Rounds up to whole groups of three bytes, four characters each: n = 4 gives 6 / 3 * 4 =
        // 8, and n = 0 gives 0.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(text).value(), in) << n;
    }
    // FB FF splits into 62, 63 and 60, so this pins the "+" and "/" of the standard alphabet.
    EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(OsError, DescriptionAndNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
    // The description alone comes without the number in brackets that os_error_text adds.
    EXPECT_EQ(os_error_description(21), "Is a directory");
}

// Outside text in a log line: every byte that would end or bend the line is
// escaped; everything else, UTF-8 and backslashes included, is kept.
TEST(OneLine, ControlsEscaped) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {""sv, ""sv},
        {"Invalid API key"sv, "Invalid API key"sv},
        {"bad key\nFAKE LINE"sv, "bad key\\nFAKE LINE"sv},
        {"a\r\nb"sv, "a\\r\\nb"sv},
        {"col\tcol"sv, "col\\tcol"sv},
        {"nul\x00x"sv, "nul\\u{0}x"sv},
        {"\x01\x1b[31m\x1f"sv, "\\u{1}\\u{1b}[31m\\u{1f}"sv},
        {"del\x7f"sv, "del\\u{7f}"sv},
        {"ümlaut 価格 \\n kept"sv, "ümlaut 価格 \\n kept"sv},
        {"\xc2\x85 stays"sv, "\xc2\x85 stays"sv},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(one_line(c.in), c.out) << c.in;
        // Holds whatever the expected column says, so a wrong row cannot let a line break through.
        EXPECT_EQ(one_line(c.in).find_first_of("\n\r"), std::string::npos) << c.in;
    }
}

}  // namespace
}  // namespace zz::base

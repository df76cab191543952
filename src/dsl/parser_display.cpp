/*
 * Turns the tokens of a display block into IndicatorDisplaySettings, including nested blocks for
 * single buffers, fills and proxy outputs. parse_display_block runs the outer loop and hands
 * nested braces to parse_fill_block and parse_buffer_settings. All three move the parser's one
 * cursor, so each has to leave it just past what it read. Structure is strict and values are
 * lenient: a missing brace or colon returns a failure at once and drops the settings gathered so
 * far, while an unknown key is skipped and a value of the wrong kind is not stored.
 */
#include <algorithm>
#include <fmt/format.h>

#include "dsl/parser_internal.hpp"

namespace zz::dsl {

namespace {

// An unknown word falls back to Line instead of failing, so a misspelt type draws as a line.
DisplayType block_display_type(const std::string& s) {
    if (s == "dots") return DisplayType::Dots;
    if (s == "arrows") return DisplayType::Arrows;
    if (s == "candles") return DisplayType::Candles;
    if (s == "histogram") return DisplayType::Histogram;
    return DisplayType::Line;
}

// Buffers also accept the singular "arrow"; at block level that word falls through to Line.
DisplayType buffer_display_type(const std::string& s) {
    if (s == "arrow") return DisplayType::Arrows;
    return block_display_type(s);
}

// Lets a value be written quoted or bare, as in `color: "red"` or `color: red`.
bool is_text_value(TokenTag t) { return t == TokenTag::StringLiteral || t == TokenTag::Identifier; }

}  // namespace

// A key of the display grammar: an identifier's text or a keyword that can
// serve as a name (so `color` works as a key). Consumes it.
std::optional<std::string> Parser::display_key() {
    if (at(TokenTag::Identifier)) {
        std::string key = tokens_[current_].kind.text;
        advance();
        return key;
    }
    // On nullopt the callers advance by one token themselves; without that their loops would stay
    // on the same token forever.
    return classify_identifier();
}

// Expects the cursor at the opening brace, or at newlines before it, and returns with the closing
// brace consumed.
ParseResult<IndicatorDisplaySettings> Parser::parse_display_block() {
    IndicatorDisplaySettings settings;
    skip_newlines();
    // ParseFailure owns its error through a unique_ptr, so it can only be moved into the new
    // result, not copied.
    if (auto r = expect(TokenTag::LeftBrace); !r) return std::unexpected(std::move(r.error()));

    // Reads the bracketed index after `buffer`: `[2]` gives 2 and an empty `[]` gives 0. Anything
    // else between the brackets, a minus sign included, fails at the check for the closing
    // bracket.
    auto buffer_index = [&]() -> ParseResult<std::int32_t> {
        if (auto r = expect(TokenTag::LeftBracket); !r) return std::unexpected(std::move(r.error()));
        std::int32_t index = 0;
        if (at(TokenTag::Number)) {
            index = to_i32(tokens_[current_].kind.number);
            advance();
        }
        if (auto r = expect(TokenTag::RightBracket); !r)
            return std::unexpected(std::move(r.error()));
        return index;
    };

    while (true) {
        // At the end of the input this expect cannot succeed, which turns an unclosed block into
        // an error.
        if (at(TokenTag::RightBrace) || at_end()) {
            if (auto r = expect(TokenTag::RightBrace); !r)
                return std::unexpected(std::move(r.error()));
            break;
        }
        skip_newlines();
        if (match_token(TokenTag::RightBrace)) break;

        // References into tokens_ stay valid across advance(), which moves only the cursor; `t`
        // and `word` still name the old token afterwards.
        const Token& t = tokens_[current_];
        if (t.kind.tag == TokenTag::Identifier) {
            const std::string& word = t.kind.text;
            const TokenTag next = token_at(current_ + 1).kind.tag;
            // The cursor stays on `fill` here because parse_fill_block steps over the word itself,
            // unlike the `buffer` branch below.
            if (word == "fill") {
                auto fill = parse_fill_block();
                if (!fill) return std::unexpected(std::move(fill.error()));
                settings.fills.push_back(std::move(*fill));
                continue;
            }
            if (word == "buffer") {
                advance();
                auto index = buffer_index();
                if (!index) return std::unexpected(std::move(index.error()));
                auto buffer = parse_buffer_settings(*index, std::nullopt);
                if (!buffer) return std::unexpected(std::move(buffer.error()));
                settings.buffers.push_back(std::move(*buffer));
                continue;
            }
            // The colon is part of the test, so either word without one falls through to the later
            // cases.
            if ((word == "outputs" || word == "separate_window") && next == TokenTag::Colon) {
                const bool outputs = word == "outputs";
                advance();
                if (auto r = expect(TokenTag::Colon); !r)
                    return std::unexpected(std::move(r.error()));
                const Token& value = tokens_[current_];
                if (outputs && value.kind.tag == TokenTag::Number)
                    settings.outputs = to_i32(value.kind.number);
                else if (!outputs && value.kind.tag == TokenTag::Boolean)
                    settings.separate_window = value.kind.boolean;
                // The value token is consumed even when its kind did not fit, so `outputs: true`
                // leaves the setting unchanged and moves on.
                advance();
                match_after_newlines(TokenTag::Semicolon);
                continue;
            }
            // A dotted name maps a proxy's output: `p.buffer[1] {...}` picks it by index,
            // `p.signal {...}` by field name.
            if (next == TokenTag::Dot) {
                std::string proxy = word;
                advance();
                advance();
                if (at(TokenTag::Identifier) && tokens_[current_].kind.text == "buffer") {
                    advance();
                    auto index = buffer_index();
                    if (!index) return std::unexpected(std::move(index.error()));
                    auto buffer = parse_buffer_settings(*index, std::nullopt);
                    if (!buffer) return std::unexpected(std::move(buffer.error()));
                    settings.proxy_mappings.push_back(
                        ProxyBufferMapping{std::move(proxy), *index, std::move(*buffer)});
                } else {
                    auto member = expect_name("Expected field name after '.'");
                    if (!member) return std::unexpected(std::move(member.error()));
                    // Index -1 marks a mapping by name; the source key carries the full path, such
                    // as "p.signal".
                    auto buffer = parse_buffer_settings(-1, proxy + "." + *member);
                    if (!buffer) return std::unexpected(std::move(buffer.error()));
                    // "Buffer -1" is the default built from that index, so finding it means the
                    // block set no name and the field name is used instead.
                    if (buffer->name == "Buffer -1") buffer->name = *member;
                    settings.proxy_mappings.push_back(
                        ProxyBufferMapping{std::move(proxy), -1, std::move(*buffer)});
                }
                continue;
            }
        }

        auto key = display_key();
        if (!key) {
            // Stray tokens that cannot be a key, such as a leftover separator, are skipped without
            // an error.
            advance();
            continue;
        }
        if (auto r = expect(TokenTag::Colon); !r) return std::unexpected(std::move(r.error()));
        skip_newlines();
        const Token& value = tokens_[current_];
        if (*key == "type") {
            if (is_text_value(value.kind.tag)) {
                settings.display_type = block_display_type(value.kind.text);
                advance();
            }
        } else if (*key == "color") {
            if (is_text_value(value.kind.tag)) {
                settings.color = value.kind.text;
                advance();
            }
        } else if (*key == "scale") {
            if (is_text_value(value.kind.tag)) {
                const std::string text = value.kind.text;
                advance();
                if (text == "auto") {
                    settings.scale_behavior = ScaleBehavior(ScaleAuto{});
                } else if (text == "auto_zero" || text == "autoIncludeZero") {
                    settings.scale_behavior = ScaleBehavior(ScaleAutoIncludeZero{});
                } else if (text == "fixed") {
                    if (auto r = expect(TokenTag::LeftParen); !r)
                        return std::unexpected(std::move(r.error()));
                    // The sign is a token of its own, so `fixed(-2.5, 10)` gives -2.5 and 10. A
                    // missing number counts as 0.
                    auto bound = [&]() {
                        bool negative = match_token(TokenTag::Minus);
                        double v = 0;
                        if (at(TokenTag::Number)) {
                            v = tokens_[current_].kind.number;
                            advance();
                        }
                        return negative ? -v : v;
                    };
                    double min = bound();
                    if (auto r = expect(TokenTag::Comma); !r)
                        return std::unexpected(std::move(r.error()));
                    double max = bound();
                    if (auto r = expect(TokenTag::RightParen); !r)
                        return std::unexpected(std::move(r.error()));
                    settings.scale_behavior = ScaleBehavior(ScaleFixed{min, max});
                }
            }
        } else if (*key == "levels") {
            if (match_token(TokenTag::LeftBracket)) {
                std::vector<double> levels;
                while (!at(TokenTag::RightBracket) && !at_end()) {
                    skip_newlines();
                    bool negative = match_token(TokenTag::Minus);
                    // Also ends the list when a trailing comma is followed by a newline and the
                    // bracket.
                    if (!at(TokenTag::Number)) break;
                    double v = tokens_[current_].kind.number;
                    levels.push_back(negative ? -v : v);
                    advance();
                    skip_newlines();
                    match_token(TokenTag::Comma);
                }
                // The list is stored only if it closes properly; otherwise the earlier levels
                // stay. Commas are optional, and `[]` stores an empty list.
                if (match_token(TokenTag::RightBracket)) settings.levels = std::move(levels);
            }
        } else {
            while (!at(TokenTag::RightBrace) && !at(TokenTag::Semicolon) && !at_end()) advance();
        }
        match_after_newlines(TokenTag::Semicolon);
    }

    // Sorting waits until all blocks are read because an `index` key inside a block can replace
    // the bracketed index. Buffers with equal indexes keep their written order; proxy mappings are
    // not sorted.
    if (settings.buffers.size() > 1)
        std::stable_sort(settings.buffers.begin(), settings.buffers.end(),
                         [](const auto& a, const auto& b) { return a.index < b.index; });
    return settings;
}

// Called with the cursor on the word `fill`. An empty block yields a fill between buffers 0 and 1
// in the default colour.
ParseResult<FillSetting> Parser::parse_fill_block() {
    advance();
    skip_newlines();
    if (auto r = expect(TokenTag::LeftBrace); !r) return std::unexpected(std::move(r.error()));
    FillSetting fill;
    fill.buffer_a = 0;
    fill.buffer_b = 1;
    fill.color = "rgba(100, 100, 100, 0.5)";
    while (true) {
        skip_newlines();
        if (at(TokenTag::RightBrace) || at_end()) {
            if (auto r = expect(TokenTag::RightBrace); !r)
                return std::unexpected(std::move(r.error()));
            return fill;
        }
        auto key = display_key();
        if (!key) {
            advance();
            continue;
        }
        // Logged before the colon is checked, so a key whose parse then fails still shows up.
        log_line(fmt::format("🔍 ZUVE Parser: Parsing fill setting: {}\n", *key));
        if (auto r = expect(TokenTag::Colon); !r) return std::unexpected(std::move(r.error()));
        skip_newlines();
        const Token& value = tokens_[current_];
        const bool text = is_text_value(value.kind.tag);
        const bool number = value.kind.tag == TokenTag::Number;
        if (*key == "color" || *key == "color_up" || *key == "color_down") {
            if (text) {
                if (*key == "color") fill.color = value.kind.text;
                else if (*key == "color_up") fill.color_up = value.kind.text;
                else fill.color_down = value.kind.text;
                advance();
            }
        } else if (*key == "buffer_a" || *key == "buffer_b") {
            if (number) {
                (*key == "buffer_a" ? fill.buffer_a : fill.buffer_b) = to_i32(value.kind.number);
                advance();
            }
        } else {
            // A comma ends an unknown value here, since it may separate settings; the outer
            // display block stops only at a semicolon or brace.
            while (!at(TokenTag::RightBrace) && !at(TokenTag::Semicolon) &&
                   !at(TokenTag::Comma) && !at_end())
                advance();
        }
        // Takes at most one separator, and none is required.
        if (!match_token(TokenTag::Semicolon)) match_token(TokenTag::Comma);
    }
}

// Shared by plain buffers and proxy mappings; only a mapping by field name passes a source key.
ParseResult<BufferDisplaySettings> Parser::parse_buffer_settings(
    std::int32_t index, std::optional<std::string> source_key) {
    skip_newlines();
    if (auto r = expect(TokenTag::LeftBrace); !r) return std::unexpected(std::move(r.error()));
    BufferDisplaySettings b;
    b.index = index;
    b.source_key = std::move(source_key);
    b.buffer_type = DisplayType::Line;
    b.color = "blue";
    // Built from the index passed in, so `buffer[0] { index: 3 }` ends with index 3 but keeps the
    // name "Buffer 0".
    b.name = fmt::format("Buffer {}", index);
    b.width = 1.0;
    b.visible = true;
    while (true) {
        if (at(TokenTag::Newline)) {
            advance();
            continue;
        }
        if (at(TokenTag::RightBrace) || at_end()) {
            if (auto r = expect(TokenTag::RightBrace); !r)
                return std::unexpected(std::move(r.error()));
            return b;
        }
        auto key = display_key();
        if (!key) {
            advance();
            continue;
        }
        if (auto r = expect(TokenTag::Colon); !r) return std::unexpected(std::move(r.error()));
        skip_newlines();
        const Token& value = tokens_[current_];
        const TokenTag vt = value.kind.tag;
        const bool text = is_text_value(vt);
        const std::string& k = *key;
        // Set inside the conditions below when the value has the right kind, and decides whether
        // its token is consumed. A misfit stays under the cursor and the loop looks at it again as
        // a possible key.
        bool take = false;
        if (k == "type") {
            if ((take = text)) b.buffer_type = buffer_display_type(value.kind.text);
        } else if (k == "name") {
            // Only a quoted string is accepted; in `name: Foo;` the bare word is read as the next
            // key and fails for want of a colon.
            if ((take = vt == TokenTag::StringLiteral)) b.name = value.kind.text;
        } else if (k == "color") {
            if ((take = text)) b.color = value.kind.text;
        } else if (k == "style") {
            if ((take = text)) b.style = value.kind.text;
        } else if (k == "index") {
            if ((take = vt == TokenTag::Number)) b.index = to_i32(value.kind.number);
        } else if (k == "width") {
            if ((take = vt == TokenTag::Number)) b.width = value.kind.number;
        } else if (k == "visible") {
            if ((take = vt == TokenTag::Boolean)) b.visible = value.kind.boolean;
        } else if (k == "arrow_code" || k == "code") {
            if ((take = vt == TokenTag::Number)) b.arrow_code = to_i32(value.kind.number);
        } else {
            while (!at(TokenTag::RightBrace) && !at(TokenTag::Semicolon) &&
                   !at(TokenTag::Comma) && !at_end())
                advance();
        }
        if (take) advance();
        if (!match_token(TokenTag::Semicolon)) match_token(TokenTag::Comma);
    }
}

}  // namespace zz::dsl

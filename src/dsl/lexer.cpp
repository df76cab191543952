/*
 * Turns source text into a flat list of tokens in one left-to-right scan. The constructor fills
 * word tables from three static lists, and tokenize consults them through keyword once it has cut
 * out a whole identifier. A pass of the scan loop starts at byte i, picks a branch from that byte,
 * then skips a blank or emits one token and moves i past it. Line and column move along with i,
 * and tokens and errors read them when they are made, so a branch has to emit first and advance
 * afterwards. The first error ends the scan and drops the tokens gathered so far.
 */
#include "dsl/lexer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include "dsl/utf8.hpp"

namespace zz::dsl {

namespace {

// One word and the tag it produces. The views point at string literals, so tables built from them
// can keep the views as keys without owning any text.
struct Entry {
    std::string_view word;
    TokenTag tag;
};

// true and false are absent because they carry a value besides a tag; the constructor adds them to
// this group separately.
constexpr Entry kGroup1[] = {
    {"int", TokenTag::Int},           {"double", TokenTag::Double},
    {"bool", TokenTag::Bool},         {"string", TokenTag::String},
    {"enum", TokenTag::Enum},         {"color", TokenTag::Color},
    {"timeframe", TokenTag::Timeframe}, {"void", TokenTag::Void},
    {"auto", TokenTag::Auto},         {"if", TokenTag::If},
    {"else", TokenTag::Else},         {"for", TokenTag::For},
    {"while", TokenTag::While},       {"switch", TokenTag::Switch},
    {"case", TokenTag::Case},         {"default", TokenTag::Default},
    {"break", TokenTag::Break},       {"continue", TokenTag::Continue},
    {"return", TokenTag::Return},     {"try", TokenTag::Try},
    {"catch", TokenTag::Catch},       {"throw", TokenTag::Throw},
    {"finally", TokenTag::Finally},   {"function", TokenTag::Function},
    {"class", TokenTag::Class},       {"struct", TokenTag::Struct},
    {"public", TokenTag::Public},     {"private", TokenTag::Private},
    {"protected", TokenTag::Protected}, {"virtual", TokenTag::Virtual},
    {"override", TokenTag::Override}, {"const", TokenTag::Const},
    {"static", TokenTag::Static},     {"inline", TokenTag::Inline},
    {"new", TokenTag::New},
};

// Matching is case-sensitive, so initialize, Init and init are separate rows that share one tag.
// For a shared tag the first row matters: keyword_spelling returns it, giving "initialize" for
// Initialize and "Exit" for Exit. Reordering such rows changes the reported spelling.
constexpr Entry kGroup2[] = {
    {"strategy", TokenTag::Strategy},       {"indicator", TokenTag::Indicator},
    {"system", TokenTag::System},           {"parameters", TokenTag::Parameters},
    {"version", TokenTag::Version},         {"author", TokenTag::Author},
    {"description", TokenTag::Description}, {"metadata", TokenTag::Metadata},
    {"about", TokenTag::About},             {"link", TokenTag::Link},
    {"state", TokenTag::State},             {"persistent", TokenTag::Persistent},
    {"series", TokenTag::Series},           {"initialize", TokenTag::Initialize},
    {"process_tick", TokenTag::ProcessTick}, {"process_bar", TokenTag::ProcessBar},
    {"shutdown", TokenTag::Shutdown},       {"process_timer", TokenTag::ProcessTimer},
    {"price", TokenTag::Price},             {"volume", TokenTag::Volume},
    {"timestamp", TokenTag::Timestamp},     {"datetime", TokenTag::Datetime},
    {"Init", TokenTag::Initialize},         {"init", TokenTag::Initialize},
    {"Exit", TokenTag::Exit},               {"exit", TokenTag::Exit},
    {"signal", TokenTag::Signal},           {"position", TokenTag::Position},
    {"order", TokenTag::Order},             {"open", TokenTag::Open},
    {"high", TokenTag::High},               {"low", TokenTag::Low},
    {"close", TokenTag::Close},             {"vol", TokenTag::Vol},
    {"time", TokenTag::Time},               {"length", TokenTag::Length},
    {"buy", TokenTag::Buy},                 {"sell", TokenTag::Sell},
    {"hold", TokenTag::Hold},               {"cancel", TokenTag::Cancel},
    {"stop_loss", TokenTag::StopLoss},      {"take_profit", TokenTag::TakeProfit},
    {"trailing_stop", TokenTag::TrailingStop}, {"risk_limit", TokenTag::RiskLimit},
    {"M1", TokenTag::M1},   {"M2", TokenTag::M2},   {"M3", TokenTag::M3},   {"M4", TokenTag::M4},
    {"M5", TokenTag::M5},   {"M6", TokenTag::M6},   {"M8", TokenTag::M8},   {"M10", TokenTag::M10},
    {"M12", TokenTag::M12}, {"M15", TokenTag::M15}, {"M20", TokenTag::M20}, {"M30", TokenTag::M30},
    {"H1", TokenTag::H1},   {"H2", TokenTag::H2},   {"H3", TokenTag::H3},   {"H4", TokenTag::H4},
    {"H6", TokenTag::H6},   {"H8", TokenTag::H8},   {"H12", TokenTag::H12}, {"D1", TokenTag::D1},
    {"D2", TokenTag::D2},   {"D3", TokenTag::D3},   {"D4", TokenTag::D4},   {"D5", TokenTag::D5},
    {"W1", TokenTag::W1},   {"W2", TokenTag::W2},   {"W3", TokenTag::W3},   {"MN", TokenTag::MN},
    {"MO2", TokenTag::MO2}, {"MO3", TokenTag::MO3}, {"MO4", TokenTag::MO4}, {"MO6", TokenTag::MO6},
};

constexpr Entry kGroup3[] = {
    {"crosses_above", TokenTag::CrossesAbove}, {"crosses_below", TokenTag::CrossesBelow},
    {"is_rising", TokenTag::IsRising},         {"is_falling", TokenTag::IsFalling},
    {"is_above", TokenTag::IsAbove},           {"is_below", TokenTag::IsBelow},
};

// Length of the longest table words, such as trailing_stop and process_timer. keyword rejects
// longer text without a look-up, so adding a longer word without raising this number would leave
// it a plain identifier.
constexpr std::size_t kLongestKeyword = 13;

// ASCII letters and underscore only. A UTF-8 byte of 0x80 or above fails here, so an accented
// letter outside strings and comments ends in UnexpectedCharacter.
bool is_ident_start(unsigned char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Decimal text to the nearest double; beyond the range gives +inf, below it 0.
std::optional<double> convert_number(std::string_view text) {
    double value = 0;
    // from_chars ignores the locale and sets ptr to the first character it did not use.
    auto r = std::from_chars(text.data(), text.data() + text.size(), value,
                             std::chars_format::general);
    // Leftover text makes the number invalid. For "1e" the exponent has no digits, so from_chars
    // reads just "1" and stops before the e, and the caller reports InvalidNumber.
    if (r.ptr != text.data() + text.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves value untouched when the result is out of range, so the direction is
        // read from the exponent's sign: "1e400" gives infinity and "1e-400" gives 0.
        auto e = text.find_first_of("eE");
        bool negative_exponent = e != std::string_view::npos && e + 1 < text.size() &&
                                 text[e + 1] == '-';
        return negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    }
    if (r.ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

// Reverse look-up by linear search, where the first row with the tag wins. ClosePosition has a
// spelling but no table row, so the lexer reads close_position as a plain identifier. A tag
// without a spelling gives an empty view.
std::string_view keyword_spelling(TokenTag tag) {
    for (const std::span<const Entry> group : {std::span<const Entry>(kGroup1), std::span<const Entry>(kGroup2),
                                               std::span<const Entry>(kGroup3)})
        for (const auto& e : group)
            if (e.tag == tag) return e.word;
    if (tag == TokenTag::ClosePosition) return "close_position";
    return {};
}

// Fills the three groups first and then merges them into all_, which is the table keyword reads. A
// word put into a group after the merge would not be recognized by tokenize.
Lexer::Lexer() {
    for (const auto& e : kGroup1) groups_[0].emplace(e.word, TokenKind(e.tag));
    groups_[0]["true"] = TokenKind::make_boolean(true);
    groups_[0]["false"] = TokenKind::make_boolean(false);
    for (const auto& e : kGroup2) groups_[1].emplace(e.word, TokenKind(e.tag));
    for (const auto& e : kGroup3) groups_[2].emplace(e.word, TokenKind(e.tag));
    for (const auto& g : groups_)
        for (const auto& [word, kind] : g) all_.emplace(word, kind);
}

std::optional<TokenKind> Lexer::keyword(std::string_view word) const {
    if (word.size() > kLongestKeyword) return std::nullopt;
    auto it = all_.find(word);
    // The caller gets a copy of the stored kind, so tokenize may move from it without touching the
    // shared table.
    if (it != all_.end()) return it->second;
    return std::nullopt;
}

std::expected<std::vector<Token>, LexError> Lexer::tokenize(std::string_view src) const {
    std::vector<Token> out;
    // A guess of one token per three bytes to save reallocations; denser text just makes the
    // vector grow.
    out.reserve(src.size() / 3 + 1);
    const std::size_t n = src.size();
    std::uint64_t line = 1, column = 1;
    std::size_t i = 0;

    // Look-ahead that yields 0 past the end, so branches can test a following byte without a
    // bounds check; 0 equals none of the characters they compare it with.
    auto at = [&](std::size_t k) -> unsigned char {
        return k < n ? static_cast<unsigned char>(src[k]) : 0;
    };
    // Stamps the token with the current line and column, so it must run before they move past the
    // token. length counts source bytes, including quotes and comment marks.
    auto emit = [&](TokenKind kind, std::size_t start, std::size_t length) {
        out.push_back(Token{std::move(kind), TokenPosition{line, column, start}, length});
    };
    // Line and column still describe the start of the failing token, because the branches change
    // them only after the token has succeeded.
    auto error = [&](LexErrorKind kind, std::size_t start) {
        LexError e;
        e.kind = kind;
        e.position = start;
        e.line = line;
        e.column = column;
        return e;
    };

    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        switch (c) {
            // A tab counts as one column, the same as a space.
            case ' ':
            case '\t':
                ++column;
                ++i;
                continue;
            case '\n':
                emit(TokenKind(TokenTag::Newline), i, 1);
                ++line;
                column = 1;
                ++i;
                continue;
            // A CR LF pair makes one Newline token of length 2 and a lone CR makes one of length
            // 1, so either raises the line count by exactly one.
            case '\r': {
                std::size_t len = at(i + 1) == '\n' ? 2 : 1;
                emit(TokenKind(TokenTag::Newline), i, len);
                ++line;
                column = 1;
                i += len;
                continue;
            }
            // content collects the unescaped text while k runs over the raw bytes, so the two
            // lengths can differ. A literal written as quote, a, backslash, n, quote has a token
            // length of 5 but holds 2 characters.
            case '"': {
                std::string content;
                std::size_t k = i + 1;
                std::uint64_t breaks = 0;  // escaped line feeds inside the literal
                std::size_t last_break = 0;
                bool closed = false;
                while (k < n) {
                    char ch = src[k];
                    if (ch == '\\') {
                        // A backslash as the last byte has nothing to escape; leaving the loop
                        // with closed still false reports an unterminated string.
                        if (k + 1 >= n) break;
                        char esc = src[k + 1];
                        switch (esc) {
                            case '"': content += '"'; break;
                            case '\'': content += '\''; break;
                            case '0': content += '\0'; break;
                            case '\\': content += '\\'; break;
                            case 'n': content += '\n'; break;
                            case 'r': content += '\r'; break;
                            case 't': content += '\t'; break;
                            default:
                                // An unknown escape is kept as written, backslash included, so \d
                                // stays two characters. A backslash before a line feed also lands
                                // here, which is why breaks are counted at this point and not at
                                // the bare line feed test below.
                                content += '\\';
                                content += esc;
                                if (esc == '\n') {
                                    ++breaks;
                                    last_break = k + 1;
                                }
                                break;
                        }
                        // Skips the escaped character too, so an escaped quote does not reach the
                        // closing-quote test.
                        k += 2;
                        continue;
                    }
                    // A bare line feed ends the search with the literal still open, so a forgotten
                    // quote is reported at its opening and cannot swallow the lines after it.
                    if (ch == '\n') break;
                    if (ch == '"') {
                        closed = true;
                        break;
                    }
                    content += ch;
                    ++k;
                }
                if (!closed) return std::unexpected(error(LexErrorKind::UnterminatedString, i));
                std::size_t len = k + 1 - i;
                emit(TokenKind::make_string(std::move(content)), i, len);
                if (breaks > 0) {
                    // A backslash-continued line break still starts a new line.
                    line += breaks;
                    // Column just after the closing quote, counted from the last break. With the
                    // break at offset 4 and the quote at offset 7, the result is (8 - 5) + 1 = 4:
                    // two characters and the quote fill columns 1 to 3.
                    column = (k + 1 - (last_break + 1)) + 1;
                } else {
                    column += len;
                }
                i = k + 1;
                continue;
            }
            case '/': {
                unsigned char next = at(i + 1);
                if (next == '/') {
                    std::size_t k = i + 2;
                    while (k < n && src[k] != '\n' && src[k] != '\r') ++k;
                    // The scan stopped in front of the line end, which the next pass turns into
                    // its own Newline token.
                    std::size_t len = k - i;
                    emit(TokenKind::make_comment(std::string(src.substr(i + 2, k - i - 2))), i,
                         len);
                    column += len;
                    i = k;
                    continue;
                }
                if (next == '*') {
                    auto close = src.find("*/", i + 2);
                    if (close == std::string_view::npos)
                        return std::unexpected(error(LexErrorKind::UnterminatedComment, i));
                    std::size_t end = close + 2;
                    emit(TokenKind::make_comment(std::string(src.substr(i + 2, close - i - 2))),
                         i, end - i);
                    for (std::size_t k = i; k < end;) {
                        auto d = utf8::decode(src, k);
                        if (d.c == U'\n') {
                            ++line;
                            column = 1;
                        } else {
                            ++column;
                        }
                        k += d.length;
                    }
                    i = end;
                    continue;
                }
                break;  // operator
            }
            default: break;
        }

        if (is_ident_start(c)) {
            std::size_t k = i + 1;
            while (k < n && is_ident_char(static_cast<unsigned char>(src[k]))) ++k;
            // The whole word is cut before the look-up, so a keyword matches only in full:
            // "format" is an identifier although it begins with "for".
            std::string_view word = src.substr(i, k - i);
            if (auto kw = keyword(word))
                emit(std::move(*kw), i, k - i);
            else
                emit(TokenKind::make_identifier(std::string(word)), i, k - i);
            column += k - i;
            i = k;
            continue;
        }

        // A number begins with a digit, so ".5" gives Dot and then 5, and a minus sign is a
        // separate token. The loop only finds where the number ends; convert_number decides
        // whether the text is valid.
        if (is_digit(c)) {
            std::size_t k = i + 1;
            bool point = false, exponent = false, suffix = false;
            while (k < n) {
                unsigned char d = static_cast<unsigned char>(src[k]);
                if (is_digit(d)) {
                    ++k;
                } else if (d == '.') {
                    // A dot belongs to the number only when a digit follows and neither a dot nor
                    // an exponent came before. So "1.5.2" yields 1.5, Dot, 2 and "3.x" yields 3,
                    // Dot, x.
                    if (point || exponent || !is_digit(at(k + 1))) break;
                    point = true;
                    ++k;
                } else if (d == 'e' || d == 'E') {
                    if (exponent) break;
                    ++k;
                    // A sign is accepted only directly after the e; elsewhere it ends the number.
                    // Missing exponent digits are left for convert_number to reject.
                    if (at(k) == '+' || at(k) == '-') ++k;
                    exponent = true;
                } else if (d == 'f' || d == 'F' || d == 'l' || d == 'L') {
                    // The suffix ends the number and counts toward the token's length, but is cut
                    // off before conversion, where it would be leftover text: "1.5f" is 4 bytes
                    // long with the value 1.5.
                    ++k;
                    suffix = true;
                    break;
                } else {
                    break;
                }
            }
            std::string_view text = src.substr(i, k - i);
            auto value = convert_number(suffix ? text.substr(0, text.size() - 1) : text);
            if (!value) {
                LexError e = error(LexErrorKind::InvalidNumber, i);
                e.text = std::string(text);
                return std::unexpected(std::move(e));
            }
            emit(TokenKind::make_number(*value), i, k - i);
            column += k - i;
            i = k;
            continue;
        }

        // Operators and punctuation.
        TokenTag tag;
        // One byte is the default; cases that recognize a longer operator set len to 2 in the
        // comma expression that picks the tag. At most two bytes are joined, so "<<=" comes out as
        // LeftShift and Assign.
        std::size_t len = 1;
        unsigned char next = at(i + 1);
        switch (c) {
            case '!': tag = next == '=' ? (len = 2, TokenTag::NotEqual) : TokenTag::Not; break;
            case '%': tag = next == '=' ? (len = 2, TokenTag::ModuloAssign) : TokenTag::Modulo; break;
            case '&': tag = next == '&' ? (len = 2, TokenTag::And) : TokenTag::BitwiseAnd; break;
            case '*':
                tag = next == '=' ? (len = 2, TokenTag::MultiplyAssign) : TokenTag::Multiply;
                break;
            case '+':
                tag = next == '=' ? (len = 2, TokenTag::PlusAssign)
                      : next == '+' ? (len = 2, TokenTag::Increment)
                                    : TokenTag::Plus;
                break;
            case '-':
                tag = next == '=' ? (len = 2, TokenTag::MinusAssign)
                      : next == '-' ? (len = 2, TokenTag::Decrement)
                      : next == '>' ? (len = 2, TokenTag::Arrow)
                                    : TokenTag::Minus;
                break;
            case '/': tag = next == '=' ? (len = 2, TokenTag::DivideAssign) : TokenTag::Divide; break;
            case ':': tag = next == ':' ? (len = 2, TokenTag::Scope) : TokenTag::Colon; break;
            case '<':
                tag = next == '=' ? (len = 2, TokenTag::LessEqual)
                      : next == '<' ? (len = 2, TokenTag::LeftShift)
                                    : TokenTag::Less;
                break;
            case '=': tag = next == '=' ? (len = 2, TokenTag::Equal) : TokenTag::Assign; break;
            case '>':
                tag = next == '=' ? (len = 2, TokenTag::GreaterEqual)
                      : next == '>' ? (len = 2, TokenTag::RightShift)
                                    : TokenTag::Greater;
                break;
            case '|': tag = next == '|' ? (len = 2, TokenTag::Or) : TokenTag::BitwiseOr; break;
            case '#': tag = TokenTag::Hash; break;
            case '(': tag = TokenTag::LeftParen; break;
            case ')': tag = TokenTag::RightParen; break;
            case ',': tag = TokenTag::Comma; break;
            case '.': tag = TokenTag::Dot; break;
            case ';': tag = TokenTag::Semicolon; break;
            case '?': tag = TokenTag::Question; break;
            case '[': tag = TokenTag::LeftBracket; break;
            case ']': tag = TokenTag::RightBracket; break;
            case '^': tag = TokenTag::BitwiseXor; break;
            case '{': tag = TokenTag::LeftBrace; break;
            case '}': tag = TokenTag::RightBrace; break;
            case '~': tag = TokenTag::BitwiseNot; break;
            default: {
                LexError e = error(LexErrorKind::UnexpectedCharacter, i);
                // Decodes from the first byte, so that a multi-byte character is reported as one
                // character.
                e.character = utf8::decode(src, i).c;
                return std::unexpected(std::move(e));
            }
        }
        emit(TokenKind(tag), i, len);
        column += len;
        i += len;
    }

    // The closing token sits at offset n, one past the last byte, so empty input gives a list
    // holding just this token.
    out.push_back(Token{TokenKind(TokenTag::Eof), TokenPosition{line, column, n}, 0});
    return out;
}

}  // namespace zz::dsl

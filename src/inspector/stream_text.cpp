/*
 * Separates the prose of a model's answer from the action JSON mixed into it. For display,
 * clean_display_text cuts out action JSON and held_back_tail measures an ending that may yet grow
 * into some. For execution, find_stream_actions tries the whole text, then fenced blocks, then
 * loose mentions, and passes parsed values through collect_actions_from_value to parse_ai_action,
 * which appends typed actions to the caller's list. Malformed or incomplete input adds nothing and
 * reports no error. The functions share no mutable state.
 */
#include "inspector/stream_text.hpp"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/utf8.hpp"

namespace zz::inspector {
namespace {

using nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Parsing runs with exceptions turned off, so malformed text comes back as nullopt. The valid text
// "null" still gives a value, a JSON null.
std::optional<json> parse(std::string_view text) {
    auto v = json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

bool non_empty_object(const json& v) { return v.is_object() && !v.empty(); }

std::optional<std::string> string_at(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Any JSON number; another kind (a number written as a string too) is absent.
std::optional<double> number_at(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A parsed 42 becomes "42". Negative or fractional numbers such as -3 or 4.5 become "0", and null,
// booleans, arrays and objects become an empty text, so the caller gets an id text in every case.
std::string id_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number()) return "0";
    return "";
}

// The quotes belong to the match, so "symbols" does not count as a mention of "symbol".
bool mentions_quoted(std::string_view text, std::string_view word) {
    return text.find("\"" + std::string(word) + "\"") != std::string_view::npos;
}

}  // namespace

std::string clean_display_text(std::string_view text) {
    static const RE2 closed_fence(R"((?s)```json.*?```)");
    static const RE2 closed_action(R"((?s)\{\s*"action":.*?\})");
    static const RE2 open_action(R"((?s)\{\s*"action":.*$)");
    static const RE2 open_fence(R"((?s)```json.*$)");
    std::string s(text);
    // Closed forms must go before the open ones. An open pattern runs to the end of the text, so
    // running it first would also delete the prose after a finished block: Hi ```json{}``` there
    // would lose "there".
    RE2::GlobalReplace(&s, closed_fence, "");
    RE2::GlobalReplace(&s, closed_action, "");
    // A single replacement is enough here and below, because each match reaches the end of the
    // text.
    RE2::Replace(&s, open_action, "");
    RE2::Replace(&s, open_fence, "");
    return s;
}

std::size_t held_back_tail(std::string_view v) {
    // A tail that is the beginning of "```json".
    static constexpr std::string_view kFence = "```json";
    std::size_t held = 0;
    // Starts at six characters at most, since a complete "```json" is already an opener and not a
    // beginning of one. Counting down finds the longest match first: "see ```js" holds back 5.
    for (std::size_t n = std::min(v.size(), kFence.size() - 1); n > 0; --n)
        if (kFence.starts_with(v.substr(v.size() - n))) {
            held = n;
            break;
        }
    // A tail "{", blanks, then the beginning of "\"action\":".
    static constexpr std::string_view kKey = "\"action\":";
    // Only the last brace can begin an object whose key is still incomplete. For ok { "act the
    // rest is "act, so everything from the brace is held, 6 characters. A lone { at the end holds
    // 1, as an empty rest matches the start of the key.
    if (const auto brace = v.rfind('{'); brace != std::string_view::npos) {
        std::size_t i = brace + 1;
        while (i < v.size() && is_space(v[i])) ++i;
        const std::string_view rest = v.substr(i);
        if (rest.size() < kKey.size() && kKey.starts_with(rest)) held = std::max(held, v.size() - brace);
    }
    // Every byte held is ASCII, so bytes are characters here.
    return held;
}

// Reads a string field from text that need not be valid JSON. The quoted key is preferred and the
// bare key is the fallback, so symbol: "EURUSD" also gives EURUSD. The first colon after the key
// counts, and an opening quote must follow it after optional blanks; a number there gives nullopt.
// The value is taken as written up to the next quote.
std::optional<std::string> extract_quoted_field(std::string_view text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    std::size_t at = text.find(quoted);
    std::size_t len = quoted.size();
    if (at == std::string_view::npos) {
        at = text.find(key);
        len = key.size();
    }
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t colon = text.find(':', at + len);
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t i = colon + 1;
    while (i < text.size()) {
        // Blanks are tested as decoded characters because some take several bytes: a no-break
        // space is two bytes in UTF-8, which the byte-wise is_space would not recognise.
        const auto d = base::utf8::decode(text, i);
        const bool space = d.c == ' ' || d.c == '\t' || d.c == '\n' || d.c == '\r' || d.c == '\f' || d.c == '\v' ||
                           d.c == 0x85 || d.c == 0xA0 || d.c == 0x1680 || (d.c >= 0x2000 && d.c <= 0x200A) ||
                           d.c == 0x2028 || d.c == 0x2029 || d.c == 0x202F || d.c == 0x205F || d.c == 0x3000;
        if (!space) break;
        i += d.length;
    }
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const std::size_t end = text.find('"', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(i + 1, end - i - 1));
}

// Appends at most one action. An unknown name or a missing required field leaves the list
// unchanged, so callers learn of success only from its size.
void parse_ai_action(const json& params, const std::string& name, std::vector<AIAction>& out) {
    // These three need no parameters and must stay ahead of the object check, because a bare JSON
    // string arrives here with null parameters.
    if (name == "GetOpenPositions") return out.emplace_back(action::GetOpenPositions{}), void();
    if (name == "GetPendingOrders") return out.emplace_back(action::GetPendingOrders{}), void();
    if (name == "GetDSLContext") return out.emplace_back(action::GetDSLContext{}), void();
    if (!non_empty_object(params)) return;
    if (name == "PlaceOrder") {
        auto symbol = string_at(params, "symbol");
        auto type = string_at(params, "order_type");
        auto quantity = number_at(params, "quantity");
        // The quantity must be a JSON number; one written as "1" counts as missing and the order
        // is dropped.
        if (!symbol || !type || !quantity) return;
        action::PlaceOrder p;
        p.symbol = *symbol;
        // A side that is absent or not a string becomes BUY.
        p.side = string_at(params, "side").value_or("BUY");
        p.order_type = *type;
        p.quantity = *quantity;
        p.price = number_at(params, "price");
        p.sl = number_at(params, "sl");
        // The short name wins. The long one is read when the short one is absent or not a number,
        // so "sl": null with "stop_loss": 1.05 gives 1.05.
        if (!p.sl) p.sl = number_at(params, "stop_loss");
        p.tp = number_at(params, "tp");
        if (!p.tp) p.tp = number_at(params, "take_profit");
        out.emplace_back(std::move(p));
    } else if (name == "ModifyOrder") {
        auto id = params.find("order_id");
        if (id == params.end()) return;
        action::ModifyOrder m;
        m.order_ids = {id_text(*id)};
        m.price = number_at(params, "price");
        m.sl = number_at(params, "stop_loss");
        m.tp = number_at(params, "take_profit");
        out.emplace_back(std::move(m));
    } else if (name == "ClosePosition") {
        auto id = params.find("position_id");
        if (id == params.end()) return;
        out.emplace_back(action::ClosePosition{id_text(*id), number_at(params, "quantity")});
    } else if (name == "CloseAllPositions") {
        // Both filters are optional, yet the object check above still applies:
        // {"CloseAllPositions": {}} adds nothing, while {"action": "CloseAllPositions"} passes
        // because the action key itself makes the object non-empty.
        out.emplace_back(action::CloseAllPositions{string_at(params, "filter_side"), string_at(params, "filter_symbol")});
    } else if (name == "CreateFile" || name == "EditFile") {
        auto path = string_at(params, "path");
        auto content = string_at(params, "content");
        if (!path || !content) return;
        if (name == "CreateFile") out.emplace_back(action::CreateFile{*path, *content});
        else out.emplace_back(action::EditFile{*path, *content});
    } else if (name == "ReadFile" || name == "DeleteFile") {
        auto path = string_at(params, "path");
        if (!path) return;
        if (name == "ReadFile") out.emplace_back(action::ReadFile{*path});
        else out.emplace_back(action::DeleteFile{*path});
    } else if (name == "AnalyzeChart") {
        auto symbol = string_at(params, "symbol");
        auto timeframe = string_at(params, "timeframe");
        if (symbol && timeframe) out.emplace_back(action::AnalyzeChart{*symbol, *timeframe});
    } else if (name == "RunBacktest") {
        auto path = string_at(params, "strategy_path");
        if (!path) return;
        // Without a parameters object the map stays empty and the run is still appended. Strings
        // are copied directly because dump would add quotes; 14 becomes "14" and true becomes
        // "true".
        action::RunBacktest b{*path, {}};
        // The settings are texts; a number written as one is taken as its text.
        if (auto p = params.find("parameters"); p != params.end() && p->is_object())
            for (const auto& [k, v] : p->items()) b.parameters[k] = v.is_string() ? v.get<std::string>() : v.dump();
        out.emplace_back(std::move(b));
    } else if (name == "ShowMessage") {
        if (auto message = string_at(params, "message")) out.emplace_back(action::ShowMessage{*message});
    } else if (name == "GetMarketQuote") {
        if (auto symbol = string_at(params, "symbol")) out.emplace_back(action::GetMarketQuote{*symbol});
    } else if (name == "GetActiveIndicators") {
        auto symbol = string_at(params, "symbol");
        auto timeframe = string_at(params, "timeframe");
        if (symbol && timeframe) out.emplace_back(action::GetActiveIndicators{*symbol, *timeframe});
    }
}

// Accepts three shapes: a bare name such as "GetOpenPositions", an object with an action key
// beside its parameters, and an object whose key is the name and whose value holds the parameters.
// Arrays and other values add nothing.
void collect_actions_from_value(const json& v, std::vector<AIAction>& out) {
    if (v.is_string()) return parse_ai_action(json(nullptr), v.get<std::string>(), out);
    if (!v.is_object() || v.empty()) return;
    // The whole object serves as the parameters. Its extra action key does no harm, since fields
    // are looked up by name.
    if (auto a = v.find("action"); a != v.end() && a->is_string()) return parse_ai_action(v, a->get<std::string>(), out);
    // The object's keys are held in byte order: the first is the smallest.
    parse_ai_action(v.begin().value(), v.begin().key(), out);
}

std::vector<AIAction> find_stream_actions(std::string_view text) {
    std::vector<AIAction> out;
    // Text that parses whole cannot also contain a fence line: JSON allows backticks only inside
    // strings, and those cannot span lines. So the scan below does not add the same action twice.
    if (auto whole = parse(text)) collect_actions_from_value(*whole, out);

    bool inside = false;
    std::string buffer;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view t = trim(line);
        const bool opens = t.size() >= 7 && t.starts_with("```json");
        // Lines outside a block are skipped, and a plain ``` fence there opens nothing.
        if (!inside || opens) {
            inside = opens;
            continue;
        }
        // A block is parsed only once its closing fence arrives; one still open when the text ends
        // is never parsed as JSON.
        if (t.size() >= 3 && t.starts_with("```")) {
            if (auto v = parse(buffer)) collect_actions_from_value(*v, out);
            buffer.clear();
            inside = false;
        } else {
            buffer.append(line);
            buffer += '\n';
        }
    }

    // The loose search runs only if both stricter ways found nothing, and it can yield no more
    // than one of three Get actions. The tests are exclusive: if the first matches but symbol or
    // timeframe cannot be extracted, the others are not tried.
    if (out.empty()) {
        if (mentions_quoted(text, "GetActiveIndicators") && mentions_quoted(text, "symbol")) {
            auto symbol = extract_quoted_field(text, "symbol");
            auto timeframe = extract_quoted_field(text, "timeframe");
            if (symbol && timeframe) out.emplace_back(action::GetActiveIndicators{*symbol, *timeframe});
        } else if (mentions_quoted(text, "GetOpenPositions")) {
            out.emplace_back(action::GetOpenPositions{});
        } else if (mentions_quoted(text, "GetPendingOrders")) {
            out.emplace_back(action::GetPendingOrders{});
        }
    }
    return out;
}

// Steps by the decoded length of each character, so "é1" counts 2 although it has 3 bytes. The
// loop ends only if decode reports at least one byte each time.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += base::utf8::decode(s, i).length;
    return n;
}

// Walks from the front, since character positions have no fixed byte offset. For "añb" with [1, 2)
// start becomes 1 and i stops at 3, giving the two bytes of ñ. A limit beyond the end stops at the
// end.
std::string char_slice(std::string_view s, std::size_t from, std::size_t to) {
    std::size_t i = 0, n = 0, start = s.size();
    while (i < s.size() && n < to) {
        if (n == from) start = i;
        i += base::utf8::decode(s, i).length;
        ++n;
    }
    // The start keeps s.size() when the walk never reaches character `from`, as with an empty or
    // reversed range, and the result is then empty.
    if (start > i) return {};
    return std::string(s.substr(start, i - start));
}

}  // namespace zz::inspector

// What the streamed answer shows and which actions it names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inspector/stream_text.hpp"

namespace zz::inspector {
namespace {

// A readable form of the actions found.
std::string describe(const std::vector<AIAction>& actions) {
    std::string out;
    for (const auto& a : actions) {
        // The separator goes before each action but the first. With no actions the result stays
        // empty, which is how the cases below write "nothing found".
        if (!out.empty()) out += "; ";
        out += action_name(a);
        if (auto* p = std::get_if<action::PlaceOrder>(&a)) {
            // std::to_string prints six decimals, so a quantity of 0.1 reads q=0.100000. The side
            // is printed as held, which shows both the "BUY" filled in when none is given and a
            // "sell" kept in lower case.
            out += " " + p->symbol + " " + p->side + " " + p->order_type + " q=" + std::to_string(p->quantity);
            if (p->sl) out += " sl=" + std::to_string(*p->sl);
            if (p->tp) out += " tp=" + std::to_string(*p->tp);
        } else if (auto* m = std::get_if<action::ModifyOrder>(&a)) {
            // at() throws on an empty list, so "[]" in an expected text means one id that is
            // empty, not a missing id.
            out += " [" + m->order_ids.at(0) + "]";
            if (m->sl) out += " sl=" + std::to_string(*m->sl);
            if (m->tp) out += " tp=" + std::to_string(*m->tp);
        } else if (auto* g = std::get_if<action::GetActiveIndicators>(&a)) {
            out += " " + g->symbol + " " + g->timeframe;
        } else if (auto* c = std::get_if<action::ClosePosition>(&a)) {
            out += " [" + c->position_id + "]";
            if (c->quantity) out += " q=" + std::to_string(*c->quantity);
        } else if (auto* all = std::get_if<action::CloseAllPositions>(&a)) {
            // Filters are printed when set, so a null filter and an absent one read the same.
            if (all->filter_side) out += " side=" + *all->filter_side;
            if (all->filter_symbol) out += " symbol=" + *all->filter_symbol;
        } else if (auto* f = std::get_if<action::CreateFile>(&a)) {
            // The angle brackets make empty content visible as <> and show where a trailing line
            // break belongs.
            out += " " + f->path + " <" + f->content + ">";
        } else if (auto* e = std::get_if<action::EditFile>(&a)) {
            out += " " + e->path + " <" + e->content + ">";
        } else if (auto* r = std::get_if<action::ReadFile>(&a)) {
            out += " " + r->path;
        } else if (auto* d = std::get_if<action::DeleteFile>(&a)) {
            out += " " + d->path;
        } else if (auto* ch = std::get_if<action::AnalyzeChart>(&a)) {
            out += " " + ch->symbol + " " + ch->timeframe;
        } else if (auto* b = std::get_if<action::RunBacktest>(&a)) {
            out += " " + b->strategy_path;
            // Parameters come out in key order: the case written as symbol, balance is expected as
            // balance, symbol.
            for (const auto& [k, v] : b->parameters) out += " " + k + "=" + v;
        } else if (auto* m = std::get_if<action::ShowMessage>(&a)) {
            out += " " + m->message;
        }
    }
    // Actions without a branch above, such as GetOpenPositions, are described by their name alone.
    return out;
}

TEST(StreamActions, FoundInTheWholeTextFencesOrFallback) {
    struct Case {
        // Three forms are covered: a text that is JSON as a whole, with spaces around it allowed;
        // closed json fences, several of which give several actions; and prose that names an
        // action in quotes. A fence left open gives no action.
        const char* text;
        // An empty string means no action. In the prose form GetActiveIndicators needs both symbol
        // and timeframe, and when one is missing the search does not go on to another name in the
        // same text.
        const char* found;
    };
    // Order ids are turned into text: 123 becomes "123", -5 and 12.5 become "0", true becomes an
    // empty id, and a missing id drops the action. ModifyOrder ignores "sl" and reads "stop_loss",
    // while PlaceOrder takes either and prefers "sl", so sl 1 with stop_loss 2 gives 1. A quantity
    // written as a string drops the order. CloseAllPositions needs at least one filter, and
    // RunBacktest needs its path but not its parameters.
    const Case cases[] = {
        {R"({"action":"GetOpenPositions"})", "GetOpenPositions"},
        {R"( {"ModifyOrder":{"order_id":123,"stop_loss":1.1}} )", "ModifyOrder [123] sl=1.100000"},
        {R"({"ModifyOrder":{"order_id":-5}})", "ModifyOrder [0]"},
        {R"({"ModifyOrder":{"order_id":12.5}})", "ModifyOrder [0]"},
        {R"({"ModifyOrder":{"order_id":true,"sl":1.0,"take_profit":2}})", "ModifyOrder [] tp=2.000000"},
        {R"({"ModifyOrder":{"order_id":"77"}})", "ModifyOrder [77]"},
        {R"({"ModifyOrder":{"stop_loss":1.1}})", ""},
        // The first key in byte order names the action, before "action".
        {R"({"action":5,"GetDSLContext":{}})", "GetDSLContext"},
        {R"("GetPendingOrders")", "GetPendingOrders"},
        {R"("PlaceOrder")", ""},
        {R"({"PlaceOrder":{"symbol":"EURUSD","order_type":"market","quantity":"0.1"}})", ""},
        {R"({"PlaceOrder":{"symbol":"EURUSD","order_type":"market","quantity":0.1}})",
         "PlaceOrder EURUSD BUY market q=0.100000"},
        {R"({"PlaceOrder":{"symbol":"X","side":"sell","order_type":"limit","quantity":1,"sl":1,"stop_loss":2,"take_profit":3}})",
         "PlaceOrder X sell limit q=1.000000 sl=1.000000 tp=3.000000"},
        {R"({"ClosePosition":{"position_id":9}})", "ClosePosition [9]"},
        {R"({"ClosePosition":{"position_id":"9","quantity":0.5}})", "ClosePosition [9] q=0.500000"},
        {R"({"CloseAllPositions":{"filter_side":"buy"}})", "CloseAllPositions side=buy"},
        {R"({"CloseAllPositions":{"filter_symbol":"EURUSD","filter_side":null}})", "CloseAllPositions symbol=EURUSD"},
        {R"({"CloseAllPositions":{}})", ""},
        {R"({"CreateFile":{"path":"strategies/a.zv","content":"x = 1\n"}})", "CreateFile strategies/a.zv <x = 1\n>"},
        {R"({"EditFile":{"path":"a.zv","content":""}})", "EditFile a.zv <>"},
        {R"({"EditFile":{"path":"a.zv"}})", ""},
        {R"({"ReadFile":{"path":"a.zv"}})", "ReadFile a.zv"},
        {R"({"DeleteFile":{"path":7}})", ""},
        {R"({"DeleteFile":{"path":"old.zv"}})", "DeleteFile old.zv"},
        {R"({"AnalyzeChart":{"symbol":"EURUSD","timeframe":"1h"}})", "AnalyzeChart EURUSD 1h"},
        {R"({"AnalyzeChart":{"symbol":"EURUSD"}})", ""},
        // A setting written as a number is taken as its text.
        {R"({"RunBacktest":{"strategy_path":"s.tbc","parameters":{"symbol":"EURUSD","balance":5000}}})",
         "RunBacktest s.tbc balance=5000 symbol=EURUSD"},
        {R"({"RunBacktest":{"strategy_path":"s.tbc"}})", "RunBacktest s.tbc"},
        {R"({"RunBacktest":{"parameters":{}}})", ""},
        {R"({"ShowMessage":{"message":"Mind the news"}})", "ShowMessage Mind the news"},
        {R"({"UpdateUI":{"component":"chart","data":"x"}})", ""},
        {"Two:\n```json\n{\"action\":\"GetOpenPositions\"}\n```\nand\r\n```json\r\n{\"GetPendingOrders\":1}\r\n```\r\n",
         "GetOpenPositions; GetPendingOrders"},
        // A second opening line keeps the block and its buffer.
        {"```json\n{\"action\":\n```json\n\"GetDSLContext\"}\n```", "GetDSLContext"},
        {"Open only:\n```json\n{\"PlaceOrder\":{\"symbol\":\"X\",\"order_type\":\"market\",\"quantity\":1}}\n", ""},
        {R"(Use "GetOpenPositions" now)", "GetOpenPositions"},
        {R"(call "GetActiveIndicators" with "symbol": "EURUSD", "timeframe" :  "H1")", "GetActiveIndicators EURUSD H1"},
        {R"("GetActiveIndicators" "symbol": "EURUSD" but "GetOpenPositions")", ""},
        {R"(plain "GetPendingOrders")", "GetPendingOrders"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(find_stream_actions(c.text)), c.found);
    }
}

TEST(StreamActions, QuotedFieldExtraction) {
    struct Case {
        const char* text;
        const char* key;
        // nullopt stands for no value found, which is distinct from finding an empty one.
        std::optional<std::string> value;
    };
    // The key need not be quoted, and the colon may come later: after symbol in "symbol = 1,
    // then:" the next colon leads to GBP. The value needs both its quotes. It ends at the first
    // quote even after a backslash, so a\"b yields a and the backslash.
    const Case cases[] = {
        {R"(x "symbol": "EURUSD")", "symbol", "EURUSD"},
        {R"(symbol = 1, then: "GBP")", "symbol", "GBP"},
        {R"("symbol": EURUSD)", "symbol", std::nullopt},
        {R"("symbol": "open)", "symbol", std::nullopt},
        {R"("symbol" no colon)", "symbol", std::nullopt},
        {R"(none)", "symbol", std::nullopt},
        {R"("k":  "a\"b")", "k", "a\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_quoted_field(c.text, c.key), c.value);
    }
}

TEST(StreamDisplay, ActionJsonIsHiddenAndOpenTailsHeldBack) {
    struct Case {
        const char* text;
        const char* shown;
        // The number of characters at the end that could still grow into a hidden block. The three
        // backticks and "js" make 5; the brace, line break, two spaces, quote and "act" make 8.
        std::size_t held;
    };
    // Removing a complete block keeps the space on each side, so "A  B" has two. An action object
    // or json fence still open is cut from its start to the end of the text. Once a key is known
    // to be something else, as with "actual", the object is shown and nothing is held.
    const Case cases[] = {
        {"Hello", "Hello", 0},
        {"A ```json\n{\"x\":1}\n``` B", "A  B", 0},
        {"A {\"action\":\"GetOpenPositions\"} B", "A  B", 0},
        {"A { \"action\": \"PlaceOrder\", \"p\": 1", "A ", 0},
        {"A ```json\n{\"x\"", "A ", 0},
        {"Done ``", "Done ``", 2},
        {"Done ```js", "Done ```js", 5},
        {"Done {", "Done {", 1},
        {"Done {\n  \"act", "Done {\n  \"act", 8},
        {"Done {\"actual\": 1}", "Done {\"actual\": 1}", 0},
        {"price `x` ok", "price `x` ok", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The tail is measured on the cleaned text. An open action has already been cut there, so
        // "A " holds back nothing.
        const std::string shown = clean_display_text(c.text);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(held_back_tail(shown), c.held);
    }
}

TEST(StreamDisplay, CharactersCountAsScalarValues) {
    // Five characters in ten bytes: 1 + 4 + 1 + 3 + 1. Counting bytes would fail here, and slicing
    // by bytes would split a character.
    const std::string text = "a📈b€c";
    EXPECT_EQ(char_count(text), 5u);
    // The second number is an end position, not a length: 1 to 3 takes characters 1 and 2. An end
    // beyond the text is cut to its length, and a start at the end gives an empty string.
    EXPECT_EQ(char_slice(text, 1, 3), "📈b");
    EXPECT_EQ(char_slice(text, 4, 9), "c");
    EXPECT_EQ(char_slice(text, 5, 9), "");
}

}  // namespace
}  // namespace zz::inspector

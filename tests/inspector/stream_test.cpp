// The streamed exchange against the loopback model service: the pieces shown,
// the hidden action JSON, the actions run, the end event and the history.
#include <gtest/gtest.h>

#include <thread>

#include "inspector/chat.hpp"
#include "inspector/stream_text.hpp"
#include "model_peer.hpp"

namespace zz::inspector::test {
namespace {

using nlohmann::json;

// Runs whole exchanges through start_chat_stream against a loopback model peer and checks what
// reaches the event sink, the peer and the assistant's history. The helper stream() starts an
// exchange, polls its RecordingSink until the end event arrives, and hands back the token texts
// with the end payload. Both tests keep one AIAssistant for all their exchanges, so its history
// grows from one to the next. The second test relies on that growth when it counts the messages
// sent and the entries stored.
struct Exchange {
    std::vector<std::string> tokens;
    json finished;
};

// Runs one exchange and waits for its end event.
Exchange stream(const std::shared_ptr<AIAssistant>& a, const std::string& text, std::string* id_out = nullptr) {
    auto sink = std::make_shared<RecordingSink>();
    ChatMessage user = user_message(new_uuid(), text, std::nullopt, std::nullopt, std::nullopt);
    if (id_out) *id_out = user.id;
    start_chat_stream(a, sink, nullptr, user);
    Exchange ex;
    // The deadline keeps a lost end event from hanging the run. On timeout finished is still JSON
    // null, which the first test asserts on before it reads any field.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        bool done = false;
        // Each pass reads the recorded events from the start, so the tokens of the pass before
        // must go or they would be counted twice.
        ex.tokens.clear();
        for (const auto& e : sink->events()) {
            const json p = json::parse(e.payload);
            EXPECT_EQ(p["message_id"], user.id);
            if (e.name == "ai-token") ex.tokens.push_back(p["token"].get<std::string>());
            if (e.name == "ai-stream-finished") {
                ex.finished = p;
                done = true;
            }
        }
        // Tested after the whole list is read, so tokens recorded in the same snapshot are kept
        // wherever the end event stands.
        if (done || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ex;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s;
    return out;
}

// The usage expected for an answered prompt: 11 + 7 = 18. A refused request has null instead.
const json kUsage{{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}};

TEST(AssistantStream, AnswersBecomePiecesHiddenJsonAndActions) {
    ModelPeer peer;
    ZZ_NEED_MODEL_PEER(peer);
    auto client = agent::ModelClient::create(peer.settings());
    ASSERT_TRUE(client);
    auto a = std::make_shared<AIAssistant>(*client);

    const std::string thirty(30, 'x');
    struct Case {
        std::string prompt;
        std::vector<std::size_t> piece_chars;  // empty: not checked
        std::string shown;
        json actions;
        json usage;
    };
    // The answer repeats what follows "say:". Thirty x and one emoji are 31 characters, cut into
    // 15, 15 and 1. Removing a fenced block leaves the line breaks on both sides of it, hence the
    // empty line in "Sure.\n\nDone.". Actions are tried without a broker, so their result is the
    // offline text.
    const Case cases[] = {
        {"say:Hello", {5}, "Hello", json::array(), kUsage},
        {"say:" + thirty + "📈", {15, 15, 1}, thirty + "📈", json::array(), kUsage},
        {"say:", {}, "", json::array(), kUsage},
        {R"(say:{"action":"GetOpenPositions"})", {}, "", json::array({"❌ Broker connection offline."}), kUsage},
        {"say:Sure.\n```json\n{\"action\":\"GetPendingOrders\"}\n```\nDone.", {}, "Sure.\n\nDone.",
         json::array({"❌ Broker connection offline."}), kUsage},
        {"say:Closing\n```json\n{\"ModifyOrder\":{\"order_id\":\"x\",\"stop_loss\":1.1}}\n```\nnow",
         {}, "Closing\n\nnow", json::array({"❌ Broker connection offline."}), kUsage},
        {"fail:401", {}, "❌ AI Execution Error: model service answered 401: refused 401", json::array(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        const Exchange ex = stream(a, c.prompt);
        ASSERT_FALSE(ex.finished.is_null()) << "no ai-stream-finished";
        EXPECT_EQ(joined(ex.tokens), c.shown);
        // A single empty token would also join to an empty string, so this asks for no token event
        // at all.
        if (c.shown.empty()) {
            EXPECT_TRUE(ex.tokens.empty());
        }
        if (!c.piece_chars.empty()) {
            std::vector<std::size_t> sizes;
            // Counts characters and not bytes: the emoji alone is four bytes in UTF-8 but has to
            // count as 1.
            for (const auto& t : ex.tokens) sizes.push_back(char_count(t));
            EXPECT_EQ(sizes, c.piece_chars);
        }
        EXPECT_EQ(ex.finished["actions_executed"], c.actions);
        EXPECT_EQ(ex.finished["usage"], c.usage);
    }
}

TEST(AssistantStream, ToolCallIsNotRunAndExchangeIsRecordedUnderANewId) {
    ModelPeer peer;
    ZZ_NEED_MODEL_PEER(peer);
    auto client = agent::ModelClient::create(peer.settings());
    ASSERT_TRUE(client);
    auto a = std::make_shared<AIAssistant>(*client);
    // Six exchanges leave twelve history entries, more than the next request carries.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(process_message(a, user_message(new_uuid(), "say:" + std::to_string(i), {}, {}, {})));

    std::string id;
    const Exchange ex = stream(a, "tool:get_positions", &id);
    // The tool call comes back as text naming the tool, while actions_executed stays empty.
    EXPECT_TRUE(joined(ex.tokens).starts_with("✅ Action processed.")) << joined(ex.tokens);
    EXPECT_NE(joined(ex.tokens).find("get_positions"), std::string::npos);
    EXPECT_EQ(ex.finished["usage"], kUsage);
    EXPECT_EQ(ex.finished["actions_executed"], json::array());

    // Six earlier requests plus this one make seven, so the streamed exchange is at index 6.
    ASSERT_TRUE(peer.wait_requests(7));
    const json body = peer.requests()[6];
    EXPECT_EQ(body["model"], "mistral-small-latest");
    EXPECT_FALSE(body.contains("stream"));
    EXPECT_EQ(body["messages"][0]["content"], kStreamPreamble);
    // The preamble, ten history entries and the new prompt make 12. The oldest pair, "say:0" and
    // its answer, has dropped out, so "say:1" follows the preamble.
    EXPECT_EQ(body["messages"].size(), 12u);
    EXPECT_EQ(body["messages"][1]["content"], "say:1");
    EXPECT_EQ(body["tools"].size(), 3u);

    // The user's entry under the message id; the answer under another, without usage.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The history may be filled after the end event was seen, so its size is polled up to 14:
    // twelve old entries and two new ones.
    while (a->history().size() < 14 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto history = a->history();
    ASSERT_EQ(history.size(), 14u);
    EXPECT_EQ(history[12].id, id);
    EXPECT_NE(history[13].id, id);
    EXPECT_FALSE(history[13].usage);
    // The figures of the exchange are found in the metrics under the answer's id, although the
    // history entry itself carries no usage.
    EXPECT_TRUE(a->metrics().contains(history[13].id));
}

}  // namespace
}  // namespace zz::inspector::test

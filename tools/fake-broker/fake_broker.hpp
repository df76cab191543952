#pragma once
// A broker server for tests: it speaks the length-framed broker protocol on
// 127.0.0.1, answers what it is asked as its script says (logins, heartbeats,
// the catalogue, orders, history), streams quotes of the subscribed symbols
// when told a rate, records every frame it receives and sends whatever a test
// hands it. Nothing is pushed unasked unless the script says so.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/broker.hpp"

namespace zz::fakebroker {

using records::BinaryMessage;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How the server answers one login.
struct LoginReply {
    enum class Kind { Accept, Refuse, Silent } kind = Kind::Accept;
    records::binary_message::AuthSuccess auth;   // account 0: echo the login's account
    records::binary_message::Error refusal{401, "Invalid credentials", 0};
    std::vector<BinaryMessage> before;  // sent ahead of the answer
    std::vector<BinaryMessage> after;   // sent right after an accepting answer
    bool close_after = false;           // close the connection after answering
};

// The broker's account as its order answers keep it.
struct Account {
    std::uint64_t next_ticket = 1000;
    // Last time stamped on a position or answer: the wall clock in
    // milliseconds, as the protocol carries times, each later than the last.
    std::uint64_t time = 0;
};

struct Script {
    LoginReply login;
    // The answer to the catalogue request; no answer while empty.
    std::vector<records::SymbolConfig> catalogue;
    // Quotes streamed for every subscribed symbol (bid, ask), one round each
    // `quote_every` while a connection has subscriptions; never when 0.
    std::map<std::string, std::pair<double, double>> quotes;
    Millis quote_every{0};
    // Odd rounds add this to both sides, so consecutive quotes differ.
    double quote_step = 0;
    // Orders: a market order opens a position at the quoted price, a close
    // closes it into the history; each answered with its order response and
    // the position changes; a history request gets every closed position.
    // Off: orders and history requests are only recorded.
    bool answer_orders = false;
    // Any other request: the messages sent back (none by default).
    std::function<std::vector<BinaryMessage>(int connection, const BinaryMessage&)> answer;
    // Overrides `login` per connection (0-based index of the accepted connection).
    std::function<LoginReply(int connection, const records::binary_message::Login&)> on_login;
    bool answer_pings = true;
    std::uint64_t pong_time = 1'767'225'600'000;  // server clock sent in every answer
};

struct Received {
    int connection = 0;
    BinaryMessage message;
    std::vector<std::uint8_t> frame;  // length prefix and payload as they arrived
};

class FakeBroker {
public:
    explicit FakeBroker(Script script = {});
    ~FakeBroker();
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    std::uint16_t port() const;
    std::string address() const;  // "127.0.0.1:<port>"

    void set_script(Script script);
    // To the newest open connection.
    void send(const BinaryMessage& message);
    void send_raw(std::vector<std::uint8_t> bytes);
    // To the newest open connection, each message in a write of its own, as
    // a broker that writes every quote alone.
    void send_each(const std::vector<BinaryMessage>& messages);
    // Closes every open connection from the server side.
    void close_connections();
    // Refuses new connections until `resume_listening` (same port).
    void stop_listening();
    void resume_listening();

    std::vector<Received> received() const;
    std::vector<Clock::time_point> accept_times() const;
    int connections() const;
    int open_connections() const;

    // Waits until `condition` holds, re-checking it whenever the server's
    // state changes; false when `timeout` passes first.
    bool wait_for(const std::function<bool()>& condition, Millis timeout = Millis(10000)) const;
    // Waits for a received message of variant `index`; returns it.
    std::optional<Received> wait_message(std::size_t index, Millis timeout = Millis(10000),
                                         std::size_t nth = 0) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zz::fakebroker

// The demo broker over its sockets: the broker protocol as a client speaks
// it (login, catalogue, quotes, orders, pushes to every session of an
// account, the book sent again on the next login, history requests), the
// history over HTTP, and the program's command line.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <cmath>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/protocol/frame.hpp"
#include "server.hpp"

// Most tests build the broker inside the test process and talk to it through a blocking client,
// while the last ones start the built program as a child and learn its addresses from its standard
// output. The client decodes frames as bytes arrive, keeps each message it reads, and tests it
// against what the caller waits for. A wait reads past messages it does not want, so waits must
// follow the order in which the broker sends; what was passed over can still be found among the
// kept messages. Where prices must stand still, a test turns their movement off and sets quotes
// itself.
extern char** environ;

namespace zz::demobroker {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::pair<std::string, std::uint16_t> host_port(const std::string& address) {
    const auto colon = address.rfind(':');
    return {address.substr(0, colon), static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
}

// A client of the broker protocol on a blocking socket.
class Client {
public:
    // The address has to be numeric, because make_address resolves no names. A refused connection
    // throws out of the constructor and so fails the test.
    explicit Client(const std::string& address) : socket_(io_) {
        auto [host, port] = host_port(address);
        socket_.connect(tcp::endpoint(asio::ip::make_address(host), port));
    }

    void send(const BinaryMessage& m) { asio::write(socket_, asio::buffer(protocol::encode_binary_frame(m))); }

    // Reads until a message satisfies `want`; every message read is kept.
    std::optional<BinaryMessage> until(const std::function<bool(const BinaryMessage&)>& want,
                                       std::chrono::milliseconds limit = 10s) {
        // The deadline is fixed once, so unwanted messages do not extend the wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Decoded messages are drained before the socket is polled. One read can bring several
            // frames, and polling first would wait for new bytes while an answer already sits in
            // the decoder.
            auto step = decoder_.next();
            if (auto* m = std::get_if<BinaryMessage>(&step)) {
                // Kept before the test is applied, so the message that ends the wait is in the
                // list too.
                seen.push_back(*m);
                if (want(*m)) return *m;
                continue;
            }
            // A string from the decoder ends the wait without a message. Any other result that is
            // not a message falls through to read more bytes.
            if (std::holds_alternative<std::string>(step)) return std::nullopt;
            // The cast drops fractions of a millisecond, so less than one left counts as time up.
            // The check below also keeps a negative timeout from reaching poll, which would take
            // it as no limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // The socket is blocking, so a bare read could hang past the deadline; poll bounds it.
            pollfd p{socket_.native_handle(), POLLIN, 0};
            // Covers both a timeout (0) and a failed poll (-1).
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            auto room = decoder_.prepare(65536);
            boost::system::error_code ec;
            const auto n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
            // The end of the stream arrives here as an error as well, so a caller sees a closed
            // connection and a timeout alike, as an empty result.
            if (ec) return std::nullopt;
            // Only the bytes really read are handed over, not the whole room prepared.
            decoder_.commit(n);
        }
    }

    // Waits for the next message of type T that also passes the optional filter. Messages of other
    // types, and those the filter turns down, are consumed on the way: waiting for OrderChanges
    // reads past a Quote before it, and a later wait for that Quote will not find it. An empty
    // filter is checked for first, because calling an empty std::function throws.
    template <class T>
    std::optional<T> next(const std::function<bool(const T&)>& also = {}) {
        auto m = until([&](const BinaryMessage& m) {
            auto* x = std::get_if<T>(&m);
            return x && (!also || also(*x));
        });
        if (!m) return std::nullopt;
        return std::get<T>(*m);
    }

    // Logs in and reads up to the balance that ends the answer.
    void login(std::uint64_t account) {
        send(bm::Login{account, "any password", "tcp"});
        // The assertion returns from this method only. A failed login is recorded as a failure,
        // but the calling test goes on.
        ASSERT_TRUE(next<bm::AccountBalanceBroadcast>());
    }

    // Looks back over what earlier waits have read, in order of arrival. It does not touch the
    // socket, so a message still on its way is not in the result.
    template <class T>
    std::vector<T> seen_of() const {
        std::vector<T> out;
        for (const auto& m : seen)
            if (auto* x = std::get_if<T>(&m)) out.push_back(*x);
        return out;
    }

    std::vector<BinaryMessage> seen;

private:
    // Declared before the socket, which is constructed from it and must be destroyed first.
    asio::io_context io_;
    tcp::socket socket_;
    protocol::FrameDecoder decoder_;
};

Options still() {
    Options o;
    o.moving = false;  // prices move only when the test says
    return o;
}

// The symbol is fixed to EURUSD. A market order leaves the price unset; a stop loss is put on the
// returned value before it is sent.
bm::TcpPlaceOrder order(std::string side, std::string type, double volume, std::optional<double> price = {}) {
    return {"EURUSD", std::move(side), std::move(type), volume, price, std::nullopt, std::nullopt, "place_order"};
}

TEST(DemoBrokerServer, LoginGivesTheAccountAndTheCatalogue) {
    DemoBroker broker(still());
    Client c(broker.address());
    // Sent by hand, because login() would read past the AuthSuccess that is examined next.
    c.send(bm::Login{123456, "whatever", "tcp"});
    auto auth = c.next<bm::AuthSuccess>();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->account_number, 123456u);
    EXPECT_EQ(auth->currency, "USD");
    EXPECT_EQ(auth->leverage, 100);
    auto catalogue = c.next<bm::SymbolConfigs>();
    ASSERT_TRUE(catalogue);
    std::map<std::string, records::SymbolConfig> by_name;
    for (const auto& s : catalogue->configs) by_name[s.symbol] = s;
    EXPECT_GE(by_name.size(), 10u);
    struct Want {
        const char* symbol;
        const char* type;
        std::uint32_t digits;
    } wants[] = {{"EURUSD", "forex", 5}, {"GBPUSD", "forex", 5}, {"USDJPY", "forex", 3},
                 {"XAUUSD", "commodities", 2}, {"US500", "indices", 2}, {"BTCUSD", "crypto", 2}};
    for (const auto& w : wants) {
        ASSERT_TRUE(by_name.contains(w.symbol)) << w.symbol;
        const auto& s = by_name[w.symbol];
        EXPECT_EQ(s.symbol_type, w.type) << w.symbol;
        EXPECT_EQ(s.digits, w.digits) << w.symbol;
        EXPECT_GT(s.volume_min, 0) << w.symbol;
        EXPECT_GT(s.volume_max, s.volume_min) << w.symbol;
        EXPECT_GT(s.volume_step, 0) << w.symbol;
        EXPECT_GT(s.contract_size, 0) << w.symbol;
    }
    ASSERT_TRUE(c.next<bm::AccountBalanceBroadcast>());
    c.send(bm::SymbolConfigRequest{});
    ASSERT_TRUE(c.next<bm::SymbolConfigs>());
    c.send(bm::Heartbeat{1});
    auto pong = c.next<bm::HeartbeatAnswer>();
    ASSERT_TRUE(pong);
    // A clock in seconds would be about a thousand times smaller and fail here.
    EXPECT_GT(pong->field_1, 1'700'000'000'000u);  // the server's clock in ms
}

// The busy feed: the generated symbols in the catalogue, each with its
// kind's figures, and the quotes spread over every subscribed symbol at the
// rate asked, counted against the broker's own quote times.
TEST(DemoBrokerServer, BusyFeedListsGeneratedSymbolsAndKeepsItsRate) {
    // Not still(): the quotes have to flow without set_quote.
    Options o;
    o.generated_symbols = 200;
    o.quote_rate = 2000;
    DemoBroker broker(o);
    Client c(broker.address());
    c.login(9);
    const auto catalogues = c.seen_of<bm::SymbolConfigs>();
    ASSERT_EQ(catalogues.size(), 1u);
    const auto& configs = catalogues[0].configs;
    // 13 built-in symbols plus the 200 generated ones.
    ASSERT_EQ(configs.size(), 13u + 200u);
    std::map<std::string, records::SymbolConfig> by_name;
    for (const auto& s : configs) by_name[s.symbol] = s;
    EXPECT_EQ(by_name.size(), configs.size()) << "every name once";
    EXPECT_EQ(configs[0].symbol, "EURUSD") << "the real symbols first";
    // The four kinds take turns by number: 1 is FX, 2 MT, 3 IX, 4 CR, then FX again. So 197 = 4 *
    // 49 + 1 is an FX symbol and 200 = 4 * 50 a CR one.
    struct Want {
        const char* symbol;
        const char* type;
        std::uint32_t digits;
        double contract_size;
    } wants[] = {{"FX0001", "forex", 5, 100000}, {"MT0002", "commodities", 2, 100}, {"IX0003", "indices", 2, 1},
                 {"CR0004", "crypto", 2, 1}, {"FX0197", "forex", 5, 100000}, {"CR0200", "crypto", 2, 1}};
    for (const auto& w : wants) {
        ASSERT_TRUE(by_name.contains(w.symbol)) << w.symbol;
        const auto& s = by_name[w.symbol];
        EXPECT_EQ(s.symbol_type, w.type) << w.symbol;
        EXPECT_EQ(s.digits, w.digits) << w.symbol;
        EXPECT_EQ(s.contract_size, w.contract_size) << w.symbol;
        EXPECT_DOUBLE_EQ(s.tick_size, std::pow(10.0, -static_cast<int>(w.digits))) << w.symbol;
        EXPECT_GT(s.volume_min, 0) << w.symbol;
        EXPECT_GT(s.volume_max, s.volume_min) << w.symbol;
        EXPECT_GT(s.volume_step, 0) << w.symbol;
    }

    std::vector<std::string> names;
    for (const auto& s : configs) names.push_back(s.symbol);
    c.send(bm::Subscribe{names});
    // The current price of each at once, then the feed.
    std::map<std::string, bm::Quote> first;
    // Counts distinct symbols, not messages. A symbol may tick again before the last one has sent
    // its first price, and emplace leaves the map unchanged for such a repeat.
    while (first.size() < names.size()) {
        auto q = c.next<bm::Quote>();
        ASSERT_TRUE(q) << "a current price for each symbol, " << first.size() << " so far";
        first.emplace(q->symbol, *q);
    }
    std::set<std::string> ticked;
    std::int64_t from = 0, to = 0;
    // About two seconds of feed at 2,000 a second, and some 18 quotes for each of the 213 symbols
    // if they are spread evenly.
    constexpr int kQuotes = 4000;
    for (int n = 0; n < kQuotes; ++n) {
        auto q = c.next<bm::Quote>();
        ASSERT_TRUE(q) << n << " quotes of " << kQuotes;
        EXPECT_GT(q->ask, q->bid) << q->symbol;
        const auto digits = by_name[q->symbol].digits;
        // The bid must lie on the grid of its digits: with 5 digits 1.08507 passes, while 1.085074
        // would round to another number and fail.
        EXPECT_DOUBLE_EQ(q->bid, std::round(q->bid * std::pow(10.0, digits)) / std::pow(10.0, digits)) << q->symbol;
        ticked.insert(q->symbol);
        if (n == 0) from = static_cast<std::int64_t>(q->time);
        to = static_cast<std::int64_t>(q->time);
    }
    // In turn: every subscribed symbol ticked.
    EXPECT_EQ(ticked.size(), names.size());
    // 2,000 a second over the broker's clock, loosely.
    const double per_second = (kQuotes - 1) * 1000.0 / static_cast<double>(std::max<std::int64_t>(to - from, 1));
    // 4,000 quotes have 3,999 gaps between them, so a span of 2,000 ms gives 1999.5 a second. The
    // span is taken as at least 1 ms to avoid dividing by zero.
    EXPECT_GT(per_second, 1000) << kQuotes << " quotes over " << to - from << " ms";
    EXPECT_LT(per_second, 3000) << kQuotes << " quotes over " << to - from << " ms";
}

TEST(DemoBrokerServer, AskingBeforeLoginIsRefused) {
    DemoBroker broker(still());
    Client c(broker.address());
    c.send(order("buy", "market", 0.1));
    auto e = c.next<bm::Error>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "Not logged in");
}

TEST(DemoBrokerServer, QuotesReachTheSubscribersAndPendingOrdersFillOnThem) {
    DemoBroker broker(still());
    Client c(broker.address());
    c.login(7);
    // One known and one unknown symbol in a single request: the unknown one must not cost the
    // known one its quote. As each wait reads past other types, the three waits below also require
    // the order quote, error, day figures.
    c.send(bm::Subscribe{{"EURUSD", "NOSUCH"}});
    auto first = c.next<bm::Quote>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->symbol, "EURUSD");
    EXPECT_GT(first->ask, first->bid);
    auto unknown = c.next<bm::Error>();
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown->message.find("NOSUCH"), std::string::npos);
    auto day = c.next<bm::TickerBatch>();
    ASSERT_TRUE(day);
    EXPECT_EQ(day->entries.at(0).symbol, "EURUSD");

    // Below the current bid, and so below the ask, so the buy limit rests instead of filling at
    // once.
    const double limit = first->bid - 0.00100;
    c.send(order("buy", "limit", 0.10, limit));
    auto placed = c.next<bm::TcpOrderResponse>();
    ASSERT_TRUE(placed);
    ASSERT_TRUE(placed->success) << placed->message;
    ASSERT_TRUE(c.next<bm::OrderChanges>());

    // Brings the ask down exactly to the limit, the price at which a buy limit is due.
    broker.set_quote("EURUSD", limit - 0.00010, limit);
    // The filter passes over any quote from before the change. Comparing exactly works because the
    // ask was set from this same double.
    auto quote = c.next<bm::Quote>([&](const bm::Quote& q) { return q.ask == limit; });
    ASSERT_TRUE(quote);
    auto opened = c.next<bm::PositionChanges>();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->changes.at(0).position);
    // The position opened by a pending order carries that order's id.
    EXPECT_EQ(std::to_string(opened->changes[0].position_id), *placed->order_id);
    EXPECT_DOUBLE_EQ(opened->changes[0].position->entry_price, limit);
}

TEST(DemoBrokerServer, EverySessionOfTheAccountHearsItsTradesAndTheNextLoginGetsTheBook) {
    DemoBroker broker(still());
    // Declared outside the block, so the ids outlive both clients, whose connections close at its
    // end.
    std::uint64_t position = 0, pending = 0;
    {
        Client a(broker.address()), other(broker.address());
        a.login(42);
        other.login(42);
        a.send(order("sell", "market", 0.20));
        auto filled = a.next<bm::TcpOrderResponse>();
        ASSERT_TRUE(filled && filled->success);
        position = *filled->position_id;
        // Above the bid, so this sell limit stays pending while the market sell before it fills.
        a.send(order("sell", "limit", 0.10, broker.quote("EURUSD")->bid + 0.01));
        auto placed = a.next<bm::TcpOrderResponse>();
        ASSERT_TRUE(placed && placed->success);
        pending = std::stoull(*placed->order_id);
        // The second session of the account sees both, without the answers.
        ASSERT_TRUE(other.next<bm::PositionChanges>());
        ASSERT_TRUE(other.next<bm::OrderChanges>());
        // Covers what this session has read up to the order change, the second of the two trades.
        EXPECT_TRUE(other.seen_of<bm::TcpOrderResponse>().empty());
    }
    Client again(broker.address());
    again.login(42);
    // login() stops at the balance, so the book has to arrive before it to be found here.
    const auto positions = again.seen_of<bm::PositionBroadcast>();
    ASSERT_EQ(positions.size(), 1u);
    ASSERT_EQ(positions[0].message.positions->size(), 1u);
    const auto& p = positions[0].message.positions->at(0);
    EXPECT_EQ(p.position_id, position);
    EXPECT_EQ(p.side, records::TradeSide::Short);
    EXPECT_DOUBLE_EQ(p.volume, 0.20);
    const auto orders = again.seen_of<bm::OrderBroadcast>();
    ASSERT_EQ(orders.size(), 1u);
    ASSERT_EQ(orders[0].message.orders->size(), 1u);
    EXPECT_EQ(orders[0].message.orders->at(0).order_id, pending);

    Client stranger(broker.address());
    stranger.login(43);
    // An account without trades still gets a position message, with an empty list; at(0) throws if
    // there is none.
    EXPECT_TRUE(stranger.seen_of<bm::PositionBroadcast>().at(0).message.positions->empty());
}

TEST(DemoBrokerServer, StopLossClosesAndHistoryAnswersTheRequest) {
    DemoBroker broker(still());
    Client c(broker.address());
    c.login(9);
    const double bid = broker.quote("EURUSD")->bid;
    auto o = order("buy", "market", 0.10);
    // Measured from the bid, since a long position is closed at the bid. The quote set below goes
    // 0.00050 past this level.
    o.stop_loss = bid - 0.00200;
    c.send(o);
    auto filled = c.next<bm::TcpOrderResponse>();
    ASSERT_TRUE(filled && filled->success) << (filled ? filled->message : "no answer");
    broker.set_quote("EURUSD", bid - 0.00250);
    // Batches without a closed position are skipped.
    auto closed = c.next<bm::HistoryBatch>([](const bm::HistoryBatch& h) { return !h.message.closed_positions.empty(); });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->message.closed_positions[0].position_id, *filled->position_id);
    EXPECT_EQ(closed->message.closed_positions[0].close_reason, records::CloseReason::Reason1);
    EXPECT_DOUBLE_EQ(broker.value(9).balance, 10'000.0 + closed->message.closed_positions[0].realized_pnl);

    // The program asks with nanosecond bounds.
    const auto now_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // From one hour back to one second ahead. The margin ahead keeps a trade closed just now
    // inside the range.
    c.send(bm::RequestHistory{now_ns - 3'600'000'000'000ull, now_ns + 1'000'000'000ull});
    auto answer = c.next<bm::HistoryBatch>([](const bm::HistoryBatch& h) { return h.message.total_count > 1; });
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->message.closed_positions.size(), 1u);
    EXPECT_EQ(answer->message.completed_orders.size(), 2u);  // the opening and the closing order
    const auto& p = answer->message.closed_positions[0];
    // The request's bounds are nanoseconds but the answer's times are milliseconds, hence the
    // division. The tolerance is one minute.
    EXPECT_NEAR(static_cast<double>(p.closed_at), static_cast<double>(now_ns / 1'000'000), 60'000.0);  // ms
}

TEST(DemoBrokerServer, ChartHistoryRequestsAreAnswered) {
    DemoBroker broker(still());
    Client c(broker.address());
    c.login(1);
    const auto now = static_cast<std::uint64_t>(broker.start_ms());
    // Ten hours back from inside an hour reach ten bar starts: from 02:30 to 12:30 these are 03:00
    // to 12:00. Started exactly on the hour, the range would hold eleven.
    c.send(bm::RequestChartHistory{"chart_history:7", "GBPUSD", "1h", now - 10 * 3'600'000, now});
    auto bars = c.next<bm::ChartHistory>();
    ASSERT_TRUE(bars);
    EXPECT_EQ(bars->field_1, "chart_history:7");
    ASSERT_GE(bars->bars.size(), 10u);
    EXPECT_EQ(bars->bars.back().close, broker.quote("GBPUSD")->bid);
}

// One HTTP GET on a fresh connection; the status and the body.
std::pair<int, std::string> http_get(const std::string& base, const std::string& target) {
    // The scheme is cut off first, since host_port expects only host and port.
    auto [host, port] = host_port(base.substr(std::string("http://").size()));
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address(host), port));
    // "Connection: close" has the server end the stream after its answer, and the read below runs
    // until that end. The end is reported through ec and is expected, so ec is not checked.
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string all;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(all), ec);
    // In "HTTP/1.1 200 OK" the status is the three characters from position 9.
    const auto status = std::stoi(all.substr(9, 3));
    return {status, all.substr(all.find("\r\n\r\n") + 4)};
}

TEST(DemoBrokerServer, HistoryIsServedOverHttp) {
    DemoBroker broker(still());
    const auto now = broker.start_ms();
    auto [status, body] =
        http_get(broker.history_base(), fmt::format("/klines?symbol=EURUSD&interval=1m&startTime={}&endTime={}&limit=500",
                                                    now - 500 * 60'000, now));
    ASSERT_EQ(status, 200) << body;
    const auto rows = nlohmann::json::parse(body);
    // From 04:14:20 to 12:34:20, for example, the minutes starting at 04:15 up to 12:34 make 500
    // rows.
    ASSERT_EQ(rows.size(), 500u);
    // Element 4 of a row is the close, written as a string.
    EXPECT_EQ(std::stod(rows.back()[4].get<std::string>()), broker.quote("EURUSD")->bid);
    auto [bad, text] = http_get(broker.history_base(), "/klines?symbol=EURUSD&interval=9x&startTime=1&endTime=2");
    EXPECT_EQ(bad, 400);
}

// ---- the program ---------------------------------------------------------------

struct Child {
    // Above zero only while there is a child to reap. A test that has waited for the child itself
    // sets this back to -1, so the destructor does not signal a process id that may have been
    // reused.
    pid_t pid = -1;
    FILE* out = nullptr;
    // Ends a child left running when a failed assertion leaves the test early. The check matters:
    // kill with -1 would signal every process the user may signal.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out) std::fclose(out);
    }
};

// Starts args[0], which must be a path because posix_spawn does not search PATH, with its standard
// output on a pipe. The arguments are taken by value since argv points into these very strings,
// which must live until the spawn call returns.
Child spawn(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now. While it stayed open, reading would
    // never reach the end of the output, even after the child had exited.
    c.out = ::fdopen(fds[0], "r");
    return c;
}

// Returns an empty string for a blank line as well as at the end of the output; a caller that must
// tell them apart asks feof. A line longer than the buffer comes back in pieces.
std::string line_of(FILE* f) {
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, f)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

const std::string kProgram = std::string(ZZ_BINARY_DIR) + "/bin/demo-broker";

TEST(DemoBrokerProgram, PrintsItsAddressesAndStopsOnSigterm) {
    for (int sig : {SIGTERM, SIGINT}) {
        Child c = spawn({kProgram, "--seed", "5"});
        // The broker's address is printed first and the history base second. Reading them also
        // waits until the program has started up.
        const auto address = line_of(c.out), history = line_of(c.out);
        ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
        ASSERT_TRUE(history.starts_with("http://127.0.0.1:")) << history;
        Client client(address);
        client.login(1);
        auto [status, body] = http_get(history, "/klines?symbol=BTCUSD&interval=1d&startTime=0&endTime=4102444800000&limit=3");
        EXPECT_EQ(status, 200);
        ::kill(c.pid, sig);
        int st = 0;
        ASSERT_EQ(::waitpid(c.pid, &st, 0), c.pid);
        c.pid = -1;
        // A normal exit with 0 is required, so being killed by the signal would fail. The client
        // is still connected at this point, so an open session must not hold up the stop.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sig;
    }
}

TEST(DemoBrokerProgram, HelpSaysWhatItServes) {
    Child c = spawn({kProgram, "--help"});
    std::string all;
    // A blank line in the help does not end the loop; only an empty result at the end of the
    // output does.
    for (std::string l; !(l = line_of(c.out)).empty() || !std::feof(c.out);) all += l + "\n";
    // Waited for only after all output is read, because a child blocked on a full pipe would never
    // exit.
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    c.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    for (const char* part : {"--port", "--history-port", "--seed", "--symbols", "--quote-rate", "EURUSD", "XAUUSD", "stop-limit", "partial",
                             "Invalid volume", "/klines", "history"})
        EXPECT_NE(all.find(part), std::string::npos) << part;
}

TEST(DemoBrokerProgram, RefusesBadArguments) {
    // A port above 65535, two values that are not numbers, a rate of zero and an unknown option.
    for (std::vector<std::string> args : {std::vector<std::string>{kProgram, "--port", "70000"},
                                          {kProgram, "--seed", "x"},
                                          {kProgram, "--symbols", "x"},
                                          {kProgram, "--quote-rate", "0"},
                                          {kProgram, "--colour"}}) {
        Child c = spawn(args);
        int st = 0;
        ::waitpid(c.pid, &st, 0);
        c.pid = -1;
        // Exactly 2 is expected, so a crash or another failure code does not pass as a refusal.
        // args[1] names the option in the failure message.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << args[1];
    }
}

}  // namespace
}  // namespace zz::demobroker

// The broker the interface's end-to-end test trades with: it accepts the
// login, sends one symbol's settings, streams its quotes every 100 ms
// and fills a placed market order with a position; beside it a loopback
// HTTP server answers candle history. It prints the broker's address, then
// the history server's base URL, and runs until it is sent SIGTERM.
//
// With --measure it also offers 1,000 symbols (SYM0000..SYM0999) in its
// catalogue and quotes each subscribed one every 16 ms, and its history
// holds 100,000 one-minute candles up to the present minute; it then prints
// the time of the oldest of them as a third line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "fake_broker.hpp"
#include "loopback_http.hpp"

namespace bm = zz::records::binary_message;

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const bool measure = argc > 1 && std::string_view(argv[1]) == "--measure";
    zz::fakebroker::Script script;
    script.login.auth.account_name = "Demo";
    script.login.auth.account_type = "demo";
    script.login.auth.currency = "USD";
    script.login.auth.server = "UiBroker-Demo";
    script.login.auth.leverage = 100;
    zz::records::SymbolConfig eurusd;
    eurusd.symbol = "EURUSD";
    eurusd.digits = 5;
    std::vector<zz::records::SymbolConfig> catalogue{eurusd};
    // The oldest candle the history holds (measure mode): 100,000 minutes
    // before the minute the broker started, counting that minute.
    std::int64_t history_from = 0;
    if (measure) {
        for (int i = 0; i < 1000; ++i) {
            zz::records::SymbolConfig c;
            c.symbol = fmt::format("SYM{:04}", i);
            c.digits = 5;
            catalogue.push_back(c);
            const double bid = 1.0 + i * 0.001;
            script.quotes[c.symbol] = {bid, bid + 0.0002};
        }
        script.quote_every = std::chrono::milliseconds(16);
        script.quote_step = 0.00001;
        history_from = now_ms() / 60'000 * 60'000 - 99'999LL * 60'000;
    }
    script.login.after = {bm::SymbolConfigs{catalogue}};
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    zz::fakebroker::FakeBroker broker(script);
    // Pages of a long history are asked for side by side.
    zz::testing::LoopbackHttp http(true);
    http.route("/klines", [history_from](const std::string& target) {
        auto page = target;
        // Nothing older than the history's first candle.
        if (history_from > 0 && zz::testing::query_value(target, "startTime") < history_from) {
            const auto at = page.find("startTime=") + 10;
            page.replace(at, page.find_first_not_of("0123456789", at) - at, std::to_string(history_from));
        }
        if (history_from > 0 && zz::testing::query_value(target, "endTime") < history_from) return zz::testing::HttpReply{200, "[]"};
        // Candles near a symbol's quotes: SYMnnnn is quoted at 1 + n/1000.
        const auto sym = target.find("symbol=SYM");
        const double level = sym == std::string::npos ? 1.1 : 1.0 + std::atoi(target.c_str() + sym + 10) * 0.001;
        return zz::testing::kline_page(page, [level](std::int64_t t) {
            const double open = level + static_cast<double>((t / 60'000) % 40) * 0.00005;
            return fmt::format(R"("{:.5f}","{:.5f}","{:.5f}","{:.5f}","10")", open, open + 0.0002, open - 0.0002,
                               open + 0.00005);
        });
    });
    std::printf("%s\n%s\n", broker.address().c_str(), http.base().c_str());
    if (measure) std::printf("%lld\n", static_cast<long long>(history_from));
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::thread feed([&] {
        std::size_t answered = 0;
        double bid = 1.10000;
        for (int i = 0; !stop.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (broker.open_connections() == 0) continue;
            bid += (i % 7 < 4 ? 0.00003 : -0.00002);
            broker.send(bm::Quote{"EURUSD", bid, bid + 0.00012, now_ms()});
            // Each market order placed since the last pass is filled at the ask.
            const auto got = broker.received();
            std::size_t orders = 0;
            for (const auto& r : got) {
                const auto* order = std::get_if<bm::TcpPlaceOrder>(&r.message);
                if (!order || ++orders <= answered) continue;
                answered = orders;
                const std::uint64_t id = 7000 + orders;
                broker.send(bm::TcpOrderResponse{true, std::nullopt, "Order filled", std::to_string(id), id,
                                                 static_cast<std::uint64_t>(now_ms()), std::nullopt});
                zz::records::LivePosition p;
                p.position_id = id;
                p.symbol = order->symbol;
                p.side = order->side == "sell" ? zz::records::TradeSide::Short : zz::records::TradeSide::Long;
                p.volume = order->quantity;
                p.entry_price = bid + 0.00012;
                p.current_price = bid;
                p.opened_at = static_cast<std::uint64_t>(now_ms());
                broker.send(bm::PositionBroadcast{{.update_type = "position_update", .positions = std::vector{p}}});
            }
        }
    });
    int sig = 0;
    sigwait(&set, &sig);
    stop = true;
    feed.join();
    return 0;
}

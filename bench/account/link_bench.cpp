// Frames per second through the broker link on loopback: decoded, routed and
// handed to the consumer, beside a raw read of the same bytes.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <latch>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "account/connect/tcp_service.hpp"
#include "account/protocol/frame.hpp"
#include "fake_broker.hpp"

namespace {

namespace bm = zz::records::binary_message;
// A burst of 20,000 encoded quotes is sent over loopback again and again, and each iteration lasts
// until the whole burst has arrived. One benchmark receives it through TcpService and a consumer
// that counts quotes under a mutex and wakes the benchmark thread. The other reads the same number
// of bytes from a plain socket. Both report items and bytes in the same way, so the gap between
// them is the cost of the link's own work.
constexpr int kFrames = 20000;

std::vector<std::uint8_t> burst() {
    std::vector<std::uint8_t> b;
    // Counting from 1 gives every frame its own price: the bid climbs from 1.00001 to 1.2.
    for (int i = 1; i <= kFrames; ++i)
        zz::protocol::append_binary_frame(bm::Quote{"EURUSD", 1.0 + i * 1e-5, 1.0002 + i * 1e-5, i}, b);
    return b;
}

struct Counter final : zz::connect::TcpLinkConsumer {
    std::mutex m;
    std::condition_variable cv;
    long quotes = 0;
    void update_quote(const zz::connect::PriceTick&) override {
        std::lock_guard lock(m);
        // Waiters wait for one more than a whole number of bursts.
        if (++quotes % kFrames == 1) cv.notify_all();
    }
    // The total is checked under the mutex, so a count already reached returns at once. A waiting
    // caller needs n to be one more than a multiple of kFrames: with n = 20,000 the wake-up would
    // come only at quote 20,001.
    void wait_for(long n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return quotes >= n; });
    }
};

void BM_LinkDecodeAndRoute(benchmark::State& state) {
    const auto bytes = burst();
    zz::fakebroker::Script script;
    script.answer_pings = false;
    script.login.after = {bm::SymbolConfigs{{zz::records::SymbolConfig{.symbol = "EURUSD"}}}};
    zz::fakebroker::FakeBroker broker(script);
    auto counter = std::make_shared<Counter>();
    auto service = zz::connect::TcpService::create("bench", counter);
    service->start({broker.address(), "pw", 1, "bench"});
    broker.wait_for([&] { return service->is_authenticated(); });
    // The catalogue releases the link's sync before timing starts.
    broker.send(bm::Quote{"EURUSD", 1, 2, 0});
    counter->wait_for(1);
    // The quote sent before timing is already counted, so the targets are 20,001, 40,001 and so
    // on, which are the totals at which the consumer notifies.
    long target = 1;
    for (auto _ : state) {
        broker.send_raw(bytes);
        target += kFrames;
        counter->wait_for(target);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.SetBytesProcessed(state.iterations() * static_cast<long>(bytes.size()));
    // The stop callback refers to this local latch, so the function must not return before the
    // callback has counted it down.
    std::latch done(1);
    service->stop([&] { done.count_down(); });
    done.wait();
}
BENCHMARK(BM_LinkDecodeAndRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLoopbackRead(benchmark::State& state) {
    const auto bytes = burst();
    zz::fakebroker::Script script;
    zz::fakebroker::FakeBroker broker(script);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(broker.port())));
    // The client side can finish connecting before the broker has registered the connection, and a
    // burst sent in between would have no receiver.
    broker.wait_for([&] { return broker.open_connections() == 1; });
    std::vector<std::uint8_t> in(bytes.size());
    for (auto _ : state) {
        broker.send_raw(bytes);
        // Returns only when the buffer is full, so each iteration takes in exactly one burst's
        // worth of bytes.
        boost::asio::read(socket, boost::asio::buffer(in));
        benchmark::DoNotOptimize(in.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.SetBytesProcessed(state.iterations() * static_cast<long>(bytes.size()));
}
BENCHMARK(BM_RawLoopbackRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

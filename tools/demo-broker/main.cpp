// The local demo broker: a live market to try the program with, on this
// machine only. Prints its broker address and its history base URL, then
// runs until SIGTERM or SIGINT.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include <pthread.h>

#include "server.hpp"

namespace {

// Much of this text repeats by hand what the code decides elsewhere: the 13 fixed symbols and
// their digits, the prefixes and contract sizes of the generated kinds, the defaults and the two
// output lines. A change there has to be made here as well.
constexpr const char* kHelp =
    "usage: demo-broker [--port N] [--history-port N] [--seed N] [--symbols N]\n"
    "                   [--quote-rate N] [--help]\n"
    "\n"
    "A demo broker on this machine (127.0.0.1) for trying the program with a live\n"
    "market and no outside service. It prints its broker address \"127.0.0.1:PORT\"\n"
    "on the first line and its candle history base URL \"http://127.0.0.1:PORT\" on\n"
    "the second, then runs until it is interrupted (SIGINT or SIGTERM).\n"
    "\n"
    "  --port N          the broker protocol's port (default: a free one)\n"
    "  --history-port N  the history server's port (default: a free one)\n"
    "  --seed N          the seed of the price walks and of the generated history\n"
    "                    (default 1): the same seed gives the same history\n"
    "  --symbols N       a busy catalogue: N made-up symbols after the 13 real ones\n"
    "                    (default 0), forex pairs, metals, indices and crypto in\n"
    "                    turn, named FX0001, MT0002, IX0003, CR0004, ...; each has\n"
    "                    its kind's digits (5 for forex, 2 for the others), contract\n"
    "                    size (100,000, 100, 1, 1), volume limits and sessions, and a\n"
    "                    start price, spread and volatility drawn from the seed\n"
    "  --quote-rate N    a busy feed: N quotes a second over all the symbols that\n"
    "                    are subscribed, in turn (a symbol may tick several times\n"
    "                    in a millisecond when few are subscribed); the symbols\n"
    "                    nobody subscribed go on with their own walk. Without it\n"
    "                    each symbol ticks on its own, a few times a second\n"
    "\n"
    "Busy example: demo-broker --symbols 500 --quote-rate 5000\n"
    "\n"
    "What it serves over the broker protocol:\n"
    "  login       any account number and password; each account number has its own\n"
    "              demo account (10,000.00 USD, leverage 1:100) kept while the broker\n"
    "              runs: its positions and pending orders are sent again on the next\n"
    "              login\n"
    "  symbols     EURUSD, GBPUSD, USDCHF, AUDUSD, USDCAD, EURGBP (5 digits), USDJPY\n"
    "              (3), XAUUSD (2), XAGUSD (3), US500, GER40 (indices, 2), BTCUSD,\n"
    "              ETHUSD (crypto, 2), with volume minimum, maximum and step and the\n"
    "              contract size in the catalogue\n"
    "  quotes      every subscribed symbol moves on its own random walk (its own\n"
    "              volatility and spread, livelier in its main trading session,\n"
    "              quieter overnight and at weekends; the market never closes), and\n"
    "              each second the day's change from the UTC day's open, high and low\n"
    "  orders      market, limit, stop and stop-limit (pending ones fill when the\n"
    "              price touches them; a stop-limit rests as a limit once its stop is\n"
    "              reached), stop loss and take profit (closed when reached), changes\n"
    "              of price and levels, partial and full closes, cancels; refusals as\n"
    "              a broker gives them: \"Invalid volume\" (outside the symbol's\n"
    "              minimum, maximum or step), \"Invalid price\", \"Invalid stops\",\n"
    "              \"Not enough money\", \"Unknown symbol\"\n"
    "  account     balance, margin and free margin with every change and each\n"
    "              second while positions are open, with the positions' prices and\n"
    "              profit\n"
    "  history     the account's closed positions and completed orders of the asked\n"
    "              period, with their times\n"
    "  chart bars  the chart-history request, from the same history as below\n"
    "\n"
    "What it serves over HTTP (the candle history the charts load):\n"
    "  GET /klines?symbol=S&interval=I&startTime=A&endTime=B&limit=N  kline rows (JSON)\n"
    "  GET /api/v1/klines/S?startTime=A&endTime=B&limit=N              one-minute bars\n"
    "                                                                  (48-byte records)\n"
    "  Intervals 1m 5m 15m 30m 1h 4h 1d 1w 1M (weeks from Monday 00:00 UTC, calendar\n"
    "  months); two years of history per symbol,\n"
    "  generated from the seed and joined to the live quotes: the newest candle ends\n"
    "  at the current bid, and each candle is the aggregate of the smaller ones.\n";

// Each symbol holds two years of hourly levels (about 140 kB).
constexpr unsigned long long kMaxSymbols = 10000;
// At this rate the feed owes 1000 quotes each millisecond. The error message prints the constant,
// so the two stay in step.
constexpr unsigned long long kMaxQuoteRate = 1000000;

// Accepts a decimal number from 0 to max that fills the whole text. `out` may be overwritten even
// when the answer is false, so callers use it only after true.
bool read_number(const char* text, unsigned long long max, unsigned long long& out) {
    // strtoull accepts a leading minus and wraps the result, so "-1" would otherwise read as the
    // largest 64-bit number, which --seed allows.
    if (!text || !*text || *text == '-') return false;
    char* end = nullptr;
    // strtoull sets errno when a number overflows but does not clear it on success, so a value
    // left by an earlier call would look like a failure.
    errno = 0;
    // The base is fixed at 10: "010" is ten rather than octal eight, and "0x10" stops at the x.
    out = std::strtoull(text, &end, 10);
    // Each test catches a different input: errno a number beyond 64 bits, the end pointer trailing
    // text as in "80a", and max a number that is readable but too large for the option.
    return errno == 0 && end && *end == '\0' && out <= max;
}

}  // namespace

// Exits with 0 after the help or a stop signal, 1 when the broker throws a standard exception, and
// 2 for a bad argument. All arguments are checked before the broker is created, so a mistake in
// them opens no port.
int main(int argc, char** argv) {
    zz::demobroker::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Arguments are handled from left to right, so the help appears only if nothing before it
        // was refused: "--port x --help" ends with the port error.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        unsigned long long v = 0;
        // An option given last, without its value, fails the count test and falls through to the
        // unknown argument message at the end of the loop.
        if ((arg == "--port" || arg == "--history-port") && i + 1 < argc) {
            // Stepping i here consumes the value, so the loop does not take it for an option. From
            // then on the option's name is argv[i - 1], which the message prints.
            if (!read_number(argv[++i], 65535, v)) {
                std::fprintf(stderr, "demo-broker: %s takes a port number (0 to 65535)\n", argv[i - 1]);
                return 2;
            }
            (arg == "--port" ? options.port : options.history_port) = static_cast<std::uint16_t>(v);
            continue;
        }
        if (arg == "--seed" && i + 1 < argc) {
            // The limit is the full 64-bit range, so a number is refused for its size only when
            // strtoull itself reports overflow.
            if (!read_number(argv[++i], std::numeric_limits<std::uint64_t>::max(), v)) {
                std::fprintf(stderr, "demo-broker: --seed takes a whole number\n");
                return 2;
            }
            options.seed = v;
            continue;
        }
        if (arg == "--symbols" && i + 1 < argc) {
            // The limit bounds memory, as each symbol keeps its own hourly levels: 10000 symbols
            // at about 140 kB come to some 1.4 GB.
            if (!read_number(argv[++i], kMaxSymbols, v)) {
                std::fprintf(stderr, "demo-broker: --symbols takes a whole number up to %llu\n", kMaxSymbols);
                return 2;
            }
            options.generated_symbols = static_cast<std::size_t>(v);
            continue;
        }
        if (arg == "--quote-rate" && i + 1 < argc) {
            // Zero is tested only after the number was read. It is refused because a feed where
            // symbols tick on their own is asked for by leaving the option out.
            if (!read_number(argv[++i], kMaxQuoteRate, v) || v == 0) {
                std::fprintf(stderr, "demo-broker: --quote-rate takes quotes a second, 1 to %llu\n", kMaxQuoteRate);
                return 2;
            }
            options.quote_rate = static_cast<double>(v);
            continue;
        }
        std::fprintf(stderr, "demo-broker: unknown argument %s (see --help)\n", argv[i]);
        return 2;
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the broker exists, because new threads inherit the mask of the thread that
    // starts them. A thread with these signals unblocked could receive one and end the process by
    // the default action, without a normal shutdown. A signal that arrives during start-up stays
    // pending and is taken by sigwait below.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        // Lives inside the try block: a failure to start reaches the handler below, and after a
        // signal the destructor runs before main returns.
        zz::demobroker::DemoBroker broker(options);
        // Printed once the constructor has returned. Scripts can rely on the order: broker address
        // first, history URL second.
        std::printf("%s\n%s\n", broker.address().c_str(), broker.history_base().c_str());
        // Output to a pipe or file is normally held in a buffer, so without the flush a program
        // waiting for the addresses would not see them until exit.
        std::fflush(stdout);
        int sig = 0;
        // Sleeps until either signal arrives. Both lead to the same normal exit, so the number is
        // not looked at.
        sigwait(&set, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo-broker: cannot listen: %s\n", e.what());
        return 1;
    }
    return 0;
}

// A stand-alone broker server for trying the program by hand. It answers what
// it is asked, like a broker: every login, heartbeats, the catalogue request,
// market orders and closes; it streams quotes of the subscribed symbols at a
// rate and pushes nothing else unasked. Runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <pthread.h>

#include "fake_broker.hpp"

namespace {

constexpr const char* kHelp =
    "usage: fake-broker [--quote-ms N] [--help]\n"
    "\n"
    "A broker server for trying the program by hand. It listens on 127.0.0.1 on a\n"
    "free port and prints \"127.0.0.1:<port>\" on the first line.\n"
    "\n"
    "What it serves, and only when asked:\n"
    "  login          accepted for any account and password (account \"Demo\", USD,\n"
    "                 leverage 100, server \"FakeBroker-Demo\")\n"
    "  heartbeat      answered with the server's time\n"
    "  catalogue      EURUSD, GBPUSD, USDJPY (forex) and XAUUSD (commodity)\n"
    "  subscribe      quotes of the subscribed symbols every N ms (--quote-ms,\n"
    "                 default 250; 0 sends none), moving a little every other round\n"
    "  market order   opens a position at the quote and answers it; a close\n"
    "                 closes it into the history; other orders are refused\n"
    "  history        every position closed since the broker started\n";

zz::records::SymbolConfig symbol(std::string name, std::string type, std::uint32_t digits) {
    zz::records::SymbolConfig c;
    c.symbol = std::move(name);
    c.symbol_type = std::move(type);
    c.digits = digits;
    c.contract_size = c.symbol_type == "forex" ? 100000 : 100;
    c.volume_min = 0.01;
    c.volume_max = 100;
    c.volume_step = 0.01;
    c.base_asset = c.symbol.substr(0, 3);
    c.quote_asset = c.symbol.substr(3);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    long quote_ms = 250;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--quote-ms" && i + 1 < argc) {
            char* end = nullptr;
            quote_ms = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || quote_ms < 0) {
                std::fprintf(stderr, "fake-broker: --quote-ms takes a number of milliseconds\n");
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "fake-broker: unknown argument %s (see --help)\n", argv[i]);
        return 2;
    }

    zz::fakebroker::Script script;
    script.login.auth.account_name = "Demo";
    script.login.auth.account_type = "demo";
    script.login.auth.currency = "USD";
    script.login.auth.server = "FakeBroker-Demo";
    script.login.auth.leverage = 100;
    script.catalogue = {symbol("EURUSD", "forex", 5), symbol("GBPUSD", "forex", 5), symbol("USDJPY", "forex", 3),
                        symbol("XAUUSD", "commodity", 2)};
    script.quotes = {{"EURUSD", {1.10000, 1.10012}},
                     {"GBPUSD", {1.25000, 1.25015}},
                     {"USDJPY", {150.000, 150.012}},
                     {"XAUUSD", {2000.00, 2000.35}}};
    script.quote_every = zz::fakebroker::Millis(quote_ms);
    script.quote_step = 0.00001;
    script.answer_orders = true;

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    zz::fakebroker::FakeBroker broker(script);
    std::printf("%s\n", broker.address().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

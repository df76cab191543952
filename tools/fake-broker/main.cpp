// A stand-alone broker server for trying the link by hand: it accepts every
// login, sends a one-symbol catalogue and a quote, answers heartbeats and
// runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fake_broker.hpp"

int main(int argc, char** argv) {
    namespace bm = zz::records::binary_message;
    zz::fakebroker::Script script;
    script.login.auth.account_name = "Demo";
    script.login.auth.account_type = "demo";
    script.login.auth.currency = "USD";
    script.login.auth.server = "FakeBroker-Demo";
    script.login.auth.leverage = 100;
    zz::records::SymbolConfig eurusd;
    eurusd.symbol = "EURUSD";
    eurusd.digits = 5;
    script.login.after = {bm::SymbolConfigs{{eurusd}}, bm::Quote{"EURUSD", 1.1, 1.1002, 0}};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::puts("usage: fake-broker\nListens on 127.0.0.1 on a free port and prints it.");
            return 0;
        }
    }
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

#pragma once
// The link of a cTrader connection: the connection loop, each attempt's TLS
// connection, sign-in and start-up synchronisation, and the writer,
// heartbeat and reader tasks that keep it working.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "account/connect/ctrader/oauth.hpp"
#include "account/connect/ctrader/service.hpp"

namespace zz::ctrader {

struct LinkSettings {
    // Trades the held refresh token for new tokens when the server refuses
    // the access token (run on the blocking pool); empty: no refresh, the
    // refusal ends the connection.
    std::function<std::expected<RefreshedTokens, std::string>(const std::string& refresh_token)> refresh_tokens;
    std::uint16_t port = 5035;
    // Extra trusted certificates (PEM) beside the system's store.
    std::string extra_ca_file;
    // Used where the credentials carry no application pair.
    std::string default_client_id;
    std::string default_client_secret;
    // The TCP connect and then the TLS handshake each get this long.
    std::chrono::milliseconds connect_limit{30'000};
    std::chrono::milliseconds auth_wait{10'000};
    std::chrono::milliseconds read_limit{35'000};
    std::chrono::milliseconds silence_limit{60'000};
    std::chrono::milliseconds ping_period{10'000};
    std::chrono::milliseconds monitor_period{10'000};
    std::chrono::milliseconds retry_delay{5'000};
    std::chrono::milliseconds sync_poll{100};
    unsigned sync_polls = 600;
};

// Starts the connection loop of `s` as its connection task.
void ctrader_start_connection(const std::shared_ptr<CTraderService>& s, LinkSettings settings);

// Takes the reader, writer, heartbeat and connection tasks out of their
// slots and aborts each.
void ctrader_abort_tasks(CTraderService& s);

// A duration as the link's log lines write it ("35s", "61.0042s").
std::string ctrader_duration_text(std::chrono::duration<double> d);

}  // namespace zz::ctrader

#pragma once
// The MetaTrader 5 bridge: a short login check against the expert advisor,
// then a regular broker link to the same address under the confirmed account.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "account/connect/tcp_service.hpp"
#include "account/connect/tcp_types.hpp"
#include "runtime/event_sink.hpp"

namespace zz::connect {

struct Mt5Settings {
    Millis pause = 200ms;         // after the previous link stops, and after the check
    Millis answer_wait = 10s;     // for the advisor's answer to the login
    Millis connect_wait = 10s;    // for the connection itself
};

struct Mt5Confirmed {
    std::uint64_t account_number = 0;
    std::string server;
};

// "mt5/{provider}-{account}": the provider name of a session.
std::string mt5_session_key(const std::string& provider_id, std::uint64_t account_number);
// Provider ids that take this branch: beginning with "mt5" or "metatrader", any case.
bool is_metatrader_provider(const std::string& provider_id);

// The login check alone, on its own connection, which it closes again.
void mt5_handshake(std::string url, std::uint64_t account_number, std::string password, std::string provider_id,
                   Mt5Settings settings, std::function<void(std::expected<Mt5Confirmed, std::string>)> done);

// What the branch needs from the application.
class Mt5Host {
public:
    virtual ~Mt5Host() = default;
    // Stops the active link; `done` runs when it has stopped.
    virtual void disconnect_previous(bool provider_changed, std::function<void()> done) = 0;
    virtual std::string current_provider() = 0;
    // Sets the current provider name and the storage broker folder.
    virtual void set_current_provider(const std::string& session_key) = 0;
    virtual void set_storage_account_id(const std::string& server) = 0;
    // A fresh trade manager and market manager for the session, the market
    // manager tied to (session key, server) with its state loading started.
    virtual std::shared_ptr<TcpLinkConsumer> make_consumer(const std::string& session_key,
                                                           const std::string& server) = 0;
    virtual AppHandle app() = 0;
    virtual std::function<void(bool)> global_status() = 0;
    // Keeps the started service (application state, history source).
    virtual void store_service(std::shared_ptr<TcpService> service, std::uint64_t account_number) = 0;
};

// The whole branch: credentials, stop of the previous link, check, session
// key, then the broker link. `done` gets true or the error text.
void connect_metatrader(std::string provider_id, std::string url, std::optional<nlohmann::json> credentials,
                        std::shared_ptr<Mt5Host> host, Mt5Settings settings, TcpLinkSettings link_settings,
                        std::function<void(std::expected<bool, std::string>)> done);

// Reads the account number and password of the credentials.
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::string>, std::string> read_mt5_credentials(
    const std::optional<nlohmann::json>& credentials);

}  // namespace zz::connect

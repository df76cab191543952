#pragma once
// The TCP broker link: one supervised connection to a server speaking the
// length-framed broker protocol. It logs in, keeps the link alive with a
// heartbeat, watches for silence, reconnects after a loss and backs off while
// attempts fail, and stops for good on a refused login or when stopped.
//
// Reconnecting: a lost connection (the server closed it, a read or write
// failed, a bad frame, silence) is followed by a new attempt at once; failed
// attempts then wait retry_delay, doubling up to max_retry_delay. Only a
// ServerError refusing the login (code 401, "invalid credentials" in any
// case, or exactly "Authentication failed") stops the attempts; a login that
// gets no answer is retried. Messages held back until the symbol catalogue is
// complete are released when it arrives, even after the connect step stopped
// waiting for it. The password is sent in the login and never logged.
//
// Events (through the application handle): global_connection_status
// ("disconnected", "Authenticating...", "connected"), connection_error,
// account_auth_success and ping_update.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/connect/tcp_types.hpp"
#include "records/broker.hpp"
#include "runtime/event_sink.hpp"

namespace zz::connect {

// Outcome of a request put on the link: a success text or the failure text.
using TcpResult = std::expected<std::string, std::string>;
using TcpDone = std::function<void(TcpResult)>;

class TcpService {
public:
    virtual ~TcpService() = default;

    // Runs on the shared runtime.
    static std::shared_ptr<TcpService> create(std::string provider_id,
                                              std::shared_ptr<TcpLinkConsumer> consumer,
                                              TcpLinkSettings settings = {});

    virtual void set_app_handle(AppHandle handle) = 0;
    // Told true while the link is connected, false when it is lost or stopped.
    virtual void set_global_status(std::function<void(bool)> set_connected) = 0;
    virtual void clear_auth_failed() = 0;

    // Stores the settings and starts the supervisor; returns at once.
    virtual void start(TcpConnectionConfig config) = 0;
    // Stops for good: no further attempt. `stopped` runs once every task of
    // the link has ended.
    virtual void stop(std::function<void()> stopped = {}) = 0;

    // The success text is "Order sent at light speed" once the frame has been
    // written; a frame lost with its connection is reported as failed.
    virtual void send_order(TcpOrderRequest request, TcpVolumeLookup lookup, TcpDone done) = 0;
    virtual void subscribe_symbols(std::vector<std::string> symbols, TcpDone done) = 0;
    // Bounds in milliseconds or nanoseconds.
    virtual void request_history(std::uint64_t from, std::uint64_t to, TcpDone done) = 0;
    // Bars of one chart-history request, answered by the server's ChartHistory.
    virtual void request_chart_history(std::string symbol, std::string timeframe, std::uint64_t from_ms,
                                       std::uint64_t to_ms,
                                       std::function<void(std::expected<std::vector<records::ChartBar>, std::string>)>
                                           done) = 0;
    // Any other message (catalogue request, unsubscribe); `done` reports the write.
    virtual void send_message(records::BinaryMessage message, TcpDone done) = 0;

    virtual std::uint64_t ping_time() const = 0;
    virtual bool is_authenticated() const = 0;
    virtual std::uint64_t account_number() const = 0;
    virtual std::vector<std::string> subscribed_symbols() const = 0;
};

// The one process-wide registration through which other parts find the link.
void register_tcp_service_globally(std::shared_ptr<TcpService> service);
void unregister_tcp_service_globally();
std::shared_ptr<TcpService> global_tcp_service();

// The compact duration form: "3s", "500ms".
std::string compact_duration(Millis d);

}  // namespace zz::connect

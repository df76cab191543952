#pragma once
// What the TCP broker link hands to the rest of the program, and its settings.
// The link knows no market or trade manager: it talks to a `TcpLinkConsumer`,
// which the application root implements on top of them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "account/protocol/position_record.hpp"
#include "records/broker.hpp"
#include "records/history.hpp"
#include "records/price_records.hpp"
#include "records/symbol_config.hpp"

namespace zz::connect {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

struct TcpLinkSettings {
    Millis retry_delay = 3s;       // first wait after a failed attempt
    Millis max_retry_delay = 30s;  // the doubling stops here
    Millis attempt_deadline = 30s;
    Millis auth_wait = 5s;
    Millis catalogue_wait = 10s;
    Millis poll = 100ms;  // authentication and catalogue checks
    Millis heartbeat = 10s;
    Millis silence = 30s;
    Millis monitor = 500ms;
    // After a reconnect, how long orders a drop left unknown wait for the
    // broker's position and order lists before they are told as unchecked.
    Millis list_wait = 15s;
    std::size_t max_batch_frames = 50;
};

struct TcpConnectionConfig {
    std::string address;  // host:port
    std::string password;
    std::uint64_t account_number = 0;
    std::string provider_id;
};

// Quotes and tickers reach the market manager as its own records.
using records::PriceTick;
using records::TickerSnapshot;

// One open order as the trade manager keeps it.
struct LiveOrder {
    std::string order_id;
    std::string client_order_id;
    std::string symbol;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::uint64_t> expiry;  // ms
    std::uint64_t order_time = 0;         // ms
    bool is_buy = true;
    std::uint32_t order_type = 0;  // the broker's pending-order kind index
    std::uint32_t state = 0;       // trade manager state code
    std::string provider;
    bool operator==(const LiveOrder&) const = default;
};

// The confirmed login, as the reader saw it.
struct TcpLogin {
    std::uint64_t account_number = 0;
    std::string account_name;
    std::string account_type;
    std::string currency;
    std::string server;
    std::uint32_t leverage = 0;
    std::uint64_t server_time = 0;
    std::int32_t timezone_offset = 0;
};

using SymbolConfigList = std::shared_ptr<const std::vector<records::SymbolConfig>>;

// Receives everything the link reads. Market calls arrive one at a time in
// arrival order (from the link's reader, or its market task while that has
// work queued), trade calls from another task in arrival order. No call may
// block for long: the link's tasks wait for it.
class TcpLinkConsumer {
public:
    virtual ~TcpLinkConsumer() = default;

    // Market side.
    virtual void update_quote(const PriceTick&) {}
    // The quotes of one read, in arrival order; the consumer may change them.
    virtual void update_quotes(std::span<PriceTick> ticks) {
        for (const auto& t : ticks) update_quote(t);
    }
    virtual void update_ticker(const TickerSnapshot&) {}
    // The catalogue: target count, snapshot (live), then the symbol-request
    // flag is cleared.
    virtual void apply_symbol_configs(const SymbolConfigList&) {}
    virtual bool is_catalogue_complete() { return true; }
    virtual void ensure_symbols_loaded(bool reconnect) {}
    virtual void set_symbol_request_flag(bool) {}
    virtual std::vector<std::string> subscription_symbols() { return {}; }
    virtual std::string provider_id() { return {}; }
    // Login: identity (provider id, server text), time-zone value and the
    // storage account id (the server text).
    virtual void set_account_identity(const std::string& provider_id, const std::string& server) {}
    virtual void set_session_value(std::int32_t) {}
    virtual void set_storage_account_id(const std::string& server) {}
    virtual void record_server_time(std::uint64_t) {}

    // Trade side.
    virtual void set_encryption_key(const std::string& key) {}
    virtual void update_account_auth_metadata(const TcpLogin&, const std::string& provider_id) {}
    virtual void load_history_session(std::uint64_t account_number) {}
    virtual void replace_positions(std::vector<protocol::PositionRecord>) {}
    virtual void apply_position_updates(std::vector<protocol::PositionRecord>) {}
    virtual void emit_positions_batch(std::vector<protocol::PositionRecord> upserts,
                                      std::vector<std::string> removed) {}
    virtual void replace_orders(std::vector<LiveOrder>) {}
    virtual void apply_order_updates(std::vector<LiveOrder>) {}
    virtual void emit_orders_batch(std::vector<LiveOrder> upserts, std::vector<std::string> removed) {}
    virtual void update_balances(const records::AssetBalance&) {}
    virtual void apply_history_update(const records::HistoryUpdate&) {}
    virtual void set_instruments(const SymbolConfigList&) {}
    virtual void handle_order_response(const records::binary_message::TcpOrderResponse&) {}
};

// The trade manager's order request, as far as the link reads it.
struct TcpOrderRequest {
    std::string symbol;
    std::uint8_t side = 0;  // 0 buy, 1 sell
    std::uint32_t kind = 0;
    std::uint8_t modify_target = 2;  // 0 position, 1 pending order, 2 not given
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::uint64_t> position_id;
    std::optional<std::uint64_t> order_id;
    std::optional<std::vector<std::uint64_t>> position_ids;
    std::optional<std::vector<std::uint64_t>> order_ids;
    std::optional<double> new_price;
    std::optional<double> new_stop_loss;
    std::optional<double> new_take_profit;
    std::optional<double> new_volume;
    std::optional<double> partial_quantity;
    std::optional<std::string> comment;
};

// Volumes of live orders and positions, for modifications without one.
struct TcpVolumeLookup {
    std::function<std::optional<double>(const std::string& order_id)> order_quantity;
    std::function<std::optional<double>(const std::string& position_id)> position_volume;
};

}  // namespace zz::connect

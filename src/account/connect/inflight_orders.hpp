#pragma once
// Orders on the TCP broker link that the broker has not answered yet.
//
// The protocol carries no client id: the broker answers each order request
// with one TcpOrderResponse, in the order the requests came, so the oldest
// order that went out is the one an answer settles.
//
// When the connection goes away, an order still in the outbound queue (or
// whose frame did not go out whole) is reported as not sent; one that went
// out is unknown: the broker may have carried it out. After the reconnect the
// broker's whole lists of positions and pending orders settle each unknown
// order. Nothing in a position ties it to the order that opened it, so the
// match is conservative: the same symbol, side and volume (and price for a
// pending order) on a position or order the link did not know when the order
// went out and that no answered order named; or a known position of that
// symbol and side larger by exactly the order's volume (a netting account).
//
// Each report is a TcpOrderResponse, the form in which the trader sees the
// broker's own answers. Not thread-safe: the link guards it.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "records/broker.hpp"

namespace zz::connect {

class InflightOrders {
public:
    using Report = records::binary_message::TcpOrderResponse;

    // Place, close, cancel and modify requests; nothing else is tracked.
    static bool is_order(const records::BinaryMessage& m);

    // An order put on the outbound queue; its ticket.
    std::uint64_t queued(records::BinaryMessage order);
    // The queue refused it: the caller was told, nothing to track.
    void forget(std::uint64_t ticket);
    // Handed to the socket: from here on it may have reached the broker.
    void handed(std::uint64_t ticket);
    // The write failed before the whole frame went out.
    void unsent(std::uint64_t ticket);

    // An order response: settles the oldest order of this connection that went
    // out, else the oldest one left unknown by a drop.
    void answered(const Report& answer);

    // The connection is gone: one report for each order not yet answered.
    // `coming_back`: the link reconnects and the unknown ones will be checked.
    std::vector<Report> dropped(bool coming_back, std::uint64_t now_ms);

    // What the broker says of the account. Whole lists settle unknown orders.
    std::vector<Report> positions_listed(const std::vector<records::LivePosition>& all, std::uint64_t now_ms);
    std::vector<Report> orders_listed(const std::vector<records::PendingOrder>& all, std::uint64_t now_ms);
    void position_upserted(const records::LivePosition& p);
    void position_removed(std::uint64_t id);
    void order_upserted(const records::PendingOrder& o);
    void order_removed(std::uint64_t id);
    // The lists that would settle them did not come after the reconnect: the
    // orders still unknown are told so and no longer awaited.
    std::vector<Report> unchecked(std::uint64_t now_ms);

    std::size_t outstanding() const { return live_.size(); }
    std::size_t unknown() const { return unknown_.size(); }

private:
    enum class State { Queued, Handed };
    struct Entry {
        std::uint64_t ticket = 0;
        records::BinaryMessage order;
        State state = State::Queued;
        std::map<std::uint64_t, double> positions_before;  // id, volume
        std::set<std::uint64_t> orders_before;
    };
    Entry* find(std::uint64_t ticket);
    std::vector<Report> reconcile(std::uint64_t now_ms);

    std::uint64_t next_ticket_ = 1;
    std::deque<Entry> live_;     // this connection's, oldest first
    std::deque<Entry> unknown_;  // went out before a drop, oldest first
    std::map<std::uint64_t, records::LivePosition> positions_;
    std::map<std::uint64_t, records::PendingOrder> orders_;
    // Named by answers, or already matched: no unknown order is theirs.
    std::set<std::uint64_t> claimed_positions_;
    std::set<std::uint64_t> claimed_orders_;
    bool positions_listed_ = false;  // a whole list since the last drop
    bool orders_listed_ = false;
};

}  // namespace zz::connect

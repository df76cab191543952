/*
 * Maps venue ids of each kind to 32-bit tickets and back. Ids that fit are converted
 * arithmetically without touching shared state; the rest go through one process-wide table under
 * its mutex, so a ticket below -1 resolves only after ticket_for has issued it.
 */
#include "account/trademanager/history/tickets.hpp"

#include <map>
#include <mutex>
#include <unordered_map>

namespace zz::trademanager {
namespace {

// Both maps are filled together under the mutex. The kind is part of the key, so the same text as
// an Order and as a Deal gets two tickets.
struct Table {
    std::mutex mutex;
    std::map<std::pair<TicketKind, std::string>, std::int32_t> by_id;
    std::unordered_map<std::int32_t, std::pair<TicketKind, std::string>> by_ticket;
    std::int32_t next = -2;
};

Table& table() {
    static Table t;
    return t;
}

// The id itself when it is a canonical decimal in [0, 2^31).
std::optional<std::int32_t> small_ticket(std::string_view id) {
    // Refusing leading zeros keeps "007" from sharing ticket 7 with "7"; ten characters suffice
    // for 2147483647 and cannot overflow the 64-bit sum.
    if (id.empty() || id.size() > 10 || (id.size() > 1 && id.front() == '0')) return std::nullopt;
    std::int64_t v = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

}  // namespace

std::int32_t ticket_for(TicketKind kind, std::string_view id) {
    if (auto t = small_ticket(id)) return *t;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto key = std::make_pair(kind, std::string(id));
    if (auto it = t.by_id.find(key); it != t.by_id.end()) return it->second;
    if (t.next == INT32_MIN) return INT32_MIN;  // 2^31 - 1 ids of one run: not reached in practice
    const std::int32_t ticket = t.next--;
    t.by_id.emplace(key, ticket);
    t.by_ticket.emplace(ticket, key);
    return ticket;
}

std::int32_t ticket_for(TicketKind kind, std::uint64_t id) { return ticket_for(kind, std::to_string(id)); }

std::optional<std::string> id_for_ticket(TicketKind kind, std::int32_t ticket) {
    if (ticket >= 0) return std::to_string(ticket);
    if (ticket == -1) return std::nullopt;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.by_ticket.find(ticket);
    if (it == t.by_ticket.end() || it->second.first != kind) return std::nullopt;
    return it->second.second;
}

}  // namespace zz::trademanager

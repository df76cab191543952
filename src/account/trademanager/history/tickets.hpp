#pragma once
// Strategy tickets are signed 32-bit numbers. A venue id from 0 to 2^31 - 1
// is its own ticket; any other id (larger, or not a number) gets a ticket of
// this run, counted down from -2, so that -1 keeps meaning "by index".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zz::trademanager {

enum class TicketKind : std::uint8_t { Position, Order, Deal, HistoryOrder };

// The ticket of an id (always addressable, never -1).
std::int32_t ticket_for(TicketKind kind, std::string_view id);
std::int32_t ticket_for(TicketKind kind, std::uint64_t id);
// The id a ticket stands for, or nothing for -1 and unknown run tickets.
std::optional<std::string> id_for_ticket(TicketKind kind, std::int32_t ticket);

}  // namespace zz::trademanager

#pragma once

// The one-time WebSocket tickets: a ticket opens one terminal within 30 s of its minting.

#include <chrono>
#include <map>
#include <string>

namespace kelto::webui {

using TicketClock = std::chrono::steady_clock;
using TicketMap = std::map<std::string, TicketClock::time_point>;

// Drops the expired tickets and stores `ticket`, valid until `now` + 30 s.
void StoreTicket(TicketMap& tickets, std::string ticket, TicketClock::time_point now);

// Removes `ticket`, expired or not; true if it was stored and is still valid at `now`.
bool TakeTicket(TicketMap& tickets, const std::string& ticket, TicketClock::time_point now);

}  // namespace kelto::webui

/*
 * Mints one-time WebSocket tickets from random tokens, keeps each with its expiry in the Server's
 * tickets_ map under mu_, and redeems each at most once. mintTicket stores a ticket, redeemTicket
 * takes one, and handleLogout clears the whole map.
 */
#include "agent/webui/tickets.h"

#include <mutex>

#include "agent/base/json.h"
#include "agent/base/limits.h"
#include "agent/webui/answers.h"
#include "agent/webui/server.h"

namespace kelto::webui {
namespace {

struct TicketAnswer {
  std::string Ticket{};
};

constexpr auto JsonMembers(const TicketAnswer*) {
  return std::tuple{json::Always("ticket", &TicketAnswer::Ticket)};
}

}  // namespace

void StoreTicket(TicketMap& tickets, std::string ticket, TicketClock::time_point now) {
  // Each store first drops tickets already past their expiry, so unredeemed ones do not pile up.
  std::erase_if(tickets, [now](const auto& entry) { return entry.second < now; });
  // Storing a ticket that is already there only gives it a new expiry.
  tickets[std::move(ticket)] = now + limits::kWebSocketTicketLifetime;
}

bool TakeTicket(TicketMap& tickets, const std::string& ticket, TicketClock::time_point now) {
  const auto found = tickets.find(ticket);
  if (found == tickets.end()) return false;
  // A ticket is valid strictly before its expiry. It is erased either way, so a second redemption
  // is always false.
  const bool valid = now < found->second;
  tickets.erase(found);
  return valid;
}

Result<std::string> Server::mintTicket() {
  Result<std::string> ticket = randomToken(24);
  if (!ticket) return ticket;
  std::lock_guard lock(mu_);
  StoreTicket(tickets_, *ticket, TicketClock::now());
  return ticket;
}

bool Server::redeemTicket(const std::string& ticket) {
  // An empty ticket is refused without taking the lock.
  if (ticket.empty()) return false;
  std::lock_guard lock(mu_);
  return TakeTicket(tickets_, ticket, TicketClock::now());
}

asio::awaitable<HttpResponse> Server::handleTicket(const ApiRequest&) {
  Result<std::string> ticket = mintTicket();
  // A failure to make the random token is answered as 500 with its message.
  if (!ticket) co_return writeErr(http::status::internal_server_error, ticket.error().message());
  co_return writeJSON(http::status::ok, TicketAnswer{*ticket});
}

}  // namespace kelto::webui

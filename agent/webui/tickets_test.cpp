/*
 * Tests the one-use WebSocket tickets: a ticket stored at a mint time can be redeemed once within
 * its lifetime. An expired ticket is refused and removed when someone tries to redeem it, and
 * storing a new ticket drops any whose lifetime has passed.
 */
#include "agent/webui/tickets.h"

#include <gtest/gtest.h>

#include "agent/base/limits.h"

namespace kelto::webui {
namespace {

using namespace std::chrono_literals;

TEST(Tickets, OneUseWithinThirtySeconds) {
  TicketMap tickets;
  const TicketClock::time_point minted{};
  StoreTicket(tickets, "a", minted);
  StoreTicket(tickets, "b", minted);
  // At 29s after minting the ticket is still valid; the second take fails because the first
  // removed it.
  EXPECT_TRUE(TakeTicket(tickets, "a", minted + 29s));
  EXPECT_FALSE(TakeTicket(tickets, "a", minted + 29s));  // spent
  // At exactly the lifetime the ticket already counts as expired, so the bound is exclusive.
  EXPECT_FALSE(TakeTicket(tickets, "b", minted + limits::kWebSocketTicketLifetime));
  EXPECT_TRUE(tickets.empty());  // an expired ticket goes at its redemption
  EXPECT_FALSE(TakeTicket(tickets, "unknown", minted));
}

TEST(Tickets, MintingDropsExpiredOnes) {
  TicketMap tickets;
  const TicketClock::time_point minted{};
  StoreTicket(tickets, "old", minted);
  StoreTicket(tickets, "young", minted + 20s);
  // Storing at 31s drops "old" (31s old) but keeps "young" (11s old), hence two entries.
  StoreTicket(tickets, "new", minted + 31s);
  EXPECT_EQ(tickets.size(), 2u);
  EXPECT_FALSE(tickets.contains("old"));
  // 49s is 29s after "young" was minted, so it is still inside its lifetime.
  EXPECT_TRUE(TakeTicket(tickets, "young", minted + 49s));
}

}  // namespace
}  // namespace kelto::webui

// Tickets: the random one-time rights that the daemon hands out with lookups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/service_manager_protocol.h"

namespace velorin::servicemanager {

// Draws tickets from the kernel's random source a batch at a time, so that a lookup costs no
// system call of its own for its ticket.
class TicketSource {
  public:
    protocol::Ticket next();

  private:
    static constexpr size_t kBatchTickets = 256;
    std::array<uint8_t, kBatchTickets * protocol::kTicketBytes> batch_{};
    size_t used_ = kBatchTickets;  // none drawn yet
};

}  // namespace velorin::servicemanager

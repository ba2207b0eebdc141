#include "ticket_source.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "base/invariant.h"

namespace velorin::servicemanager {

protocol::Ticket TicketSource::next() {
    if (used_ == kBatchTickets) {
        size_t filled = 0;
        while (filled < batch_.size()) {
            const ssize_t got = ::getrandom(batch_.data() + filled, batch_.size() - filled, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // The kernel's random source does not fail once it is seeded; a ticket others could
            // guess would hand out rights, so no weaker source stands in for it.
            VELORIN_ASSERT(got > 0);
            filled += static_cast<size_t>(got);
        }
        used_ = 0;
    }
    protocol::Ticket ticket;
    const auto first = batch_.begin() + static_cast<ptrdiff_t>(used_ * protocol::kTicketBytes);
    std::copy(first, first + protocol::kTicketBytes, ticket.begin());
    // A ticket is used once: its bytes do not stay in memory for another to read.
    std::fill(first, first + protocol::kTicketBytes, uint8_t{0});
    ++used_;
    return ticket;
}

}  // namespace velorin::servicemanager

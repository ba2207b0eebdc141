// Claims of tickets, checked here with the keys of the registration channels, and releases.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "protocol/service_manager_protocol.h"
#include "runtime/served_connection.h"
#include "runtime/service_loop.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"

namespace velorin::runtime {

void ServiceLoop::handleClaim(const ConnectionPtr& connection,
                              const transport::FrameHeader& request,
                              std::span<const uint8_t> payload, uid_t claimant) {
    Parcel none;
    status_t status = kBadValue;
    if (payload.size() == protocol::kTicketBytes) {
        protocol::Ticket ticket{};
        std::copy(payload.begin(), payload.end(), ticket.begin());
        status = claimTicket(*connection, request.handle, ticket, claimant);
    }
    sendReply(connection, request, status, none);
}

status_t ServiceLoop::claimTicket(Connection& connection, uint64_t handle,
                                  const protocol::Ticket& ticket, uid_t claimant) {
    // A registration's handle is its tag; any other handle has no ticket.
    if (handle == 0 || handle > std::numeric_limits<uint32_t>::max()) {
        return kUnknownObject;
    }
    const auto tag = static_cast<uint32_t>(handle);
    std::erase_if(registrationChannels_, [](const std::weak_ptr<Connection>& channel) {
        const ConnectionPtr open = channel.lock();
        return !open || open->closed();
    });
    // The ticket names its channel by its key alone: a process has one channel, as a rule, and a
    // few after a restart of the service manager or with connections of its own to several.
    for (const std::weak_ptr<Connection>& channel : registrationChannels_) {
        const ConnectionPtr open = channel.lock();
        if (!open || !open->tickets) {
            continue;
        }
        switch (open->tickets->claim(ticket, tag, claimant)) {
            case TicketCheck::kNotThisKey:
                continue;
            case TicketCheck::kRefused:
                return kUnknownObject;
            case TicketCheck::kClaimed: {
                const sp<LocalObject> object = open->registrations->objectOf(tag);
                // A registration that has ended since the lookup: its object is not served.
                return object ? addExport(connection, handle, object) : kUnknownObject;
            }
        }
    }
    return kUnknownObject;  // made up, made for another user, or by a service manager gone
}

status_t ServiceLoop::addExport(Connection& connection, uint64_t handle,
                                const sp<LocalObject>& object) {
    const uid_t uid = connection.caller.uid;
    const status_t status = connection.exports.claim(handle, object, [&](Charge* charge) {
        return exemptFromBounds(uid) || Charge::take(accounts_, uid, Holding::kHandles, 1, charge);
    });
    if (status == kLimitExceeded) {
        static LogRateLimit tooMany;
        logDropped(tooMany, "refused an object: its caller holds as many as one may",
                   connection.caller);
    }
    return status;
}

void ServiceLoop::handleRelease(const ConnectionPtr& connection,
                                const transport::FrameHeader& release) {
    ExportTable::Dropped dropped;  // let go of here, once the table's lock is left
    if (!connection->exports.release(release.handle, release.code, &dropped)) {
        // More than it was given: a peer out of step with its own table, or one that probes.
        static LogRateLimit badReleases;
        logDropped(badReleases, "ended a connection that released an object it does not hold",
                   connection->caller);
        close(connection);
    }
}

}  // namespace velorin::runtime

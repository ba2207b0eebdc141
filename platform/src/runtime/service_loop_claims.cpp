// Claims and grants: the tickets the service manager sends, claimed by callers as handles of the
// connection; releases.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "runtime/served_connection.h"
#include "runtime/service_loop.h"
#include "transport/frame_io.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

void ServiceLoop::handleClaim(const ConnectionPtr& connection,
                              const transport::FrameHeader& request,
                              std::span<const uint8_t> payload) {
    Parcel none;
    if (payload.size() != protocol::kTicketBytes) {
        sendReply(connection, request, kBadValue, none);
        return;
    }
    ParkedClaim claim{request, {}};
    std::copy(payload.begin(), payload.end(), claim.ticket.begin());
    if (!grants_.holds(claim.ticket)) {
        // The service manager sends the ticket before it answers the lookup, so it is on the
        // registration channel by now, as a rule: read its grants first.
        drainGrants();
    }
    if (!grants_.holds(claim.ticket)) {
        // Or still in the service manager's queue for this process: the connection waits for
        // it, a while, and reads nothing else meanwhile.
        connection->parked = claim;
        std::weak_ptr<Connection> weak = connection;
        parkedClaims_.push_back(weak);
        loop_.schedule(kClaimWait, [this, weak, ticket = claim.ticket] {
            // Only this claim: the connection may wait with a later one by then.
            const ConnectionPtr parked = weak.lock();
            if (parked && parked->parked && parked->parked->ticket == ticket) {
                finishClaim(parked, kUnknownObject);
            }
        });
        return;
    }
    sendReply(connection, request, claimGrant(*connection, claim), none);
}

status_t ServiceLoop::claimGrant(Connection& connection, const ParkedClaim& claim) {
    sp<LocalObject> object;
    const status_t status =
        grants_.claim(claim.ticket, claim.request.handle, connection.caller.uid, &object);
    return status == kOk ? addExport(connection, claim.request.handle, object) : status;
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

void ServiceLoop::finishClaim(const ConnectionPtr& connection, status_t status) {
    if (!connection->parked || connection->closed()) {
        return;
    }
    const ParkedClaim claim = *connection->parked;
    connection->parked.reset();
    if (status == kOk) {
        status = claimGrant(*connection, claim);
    }
    Parcel none;
    sendReply(connection, claim.request, status, none);
    if (!connection->closed()) {
        processFrames(connection);
    }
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

void ServiceLoop::handleGrant(const ConnectionPtr& connection, const transport::Frame& frame) {
    protocol::Grant grant;
    if (protocol::read(frame.payload, &grant) != kOk) {
        close(connection);
        return;
    }
    sp<LocalObject> object = connection->registrations->objectOf(grant.tag);
    if (!object) {
        return;  // a registration that has ended meanwhile: its claim finds nothing
    }
    if (!grants_.add(grant.ticket, grant.tag, grant.uid, std::move(object))) {
        return;  // the same ticket twice: the first stands
    }
    // A claim may wait for it.
    std::vector<std::weak_ptr<Connection>> parked;
    parked.swap(parkedClaims_);
    for (const std::weak_ptr<Connection>& weak : parked) {
        const ConnectionPtr waiting = weak.lock();
        if (!waiting || !waiting->parked) {
            continue;
        }
        if (waiting->parked->ticket == grant.ticket) {
            loop_.post([this, waiting] { finishClaim(waiting, kOk); });
        } else {
            parkedClaims_.push_back(weak);
        }
    }
}

void ServiceLoop::drainGrants() {
    // Only grants are taken here, those at the front of what each channel brought: the other
    // frames wait, in their order, for the channel's own turn, so that a claim never runs frame
    // dispatch (an offer handled now would read its new connection, whose first claim would come
    // back here) and the list is never changed while it is walked.
    std::erase_if(registrationChannels_, [](const std::weak_ptr<Connection>& channel) {
        const ConnectionPtr open = channel.lock();
        return !open || open->closed();
    });
    const std::vector<std::weak_ptr<Connection>> channels = registrationChannels_;
    for (const std::weak_ptr<Connection>& channel : channels) {
        const ConnectionPtr open = channel.lock();
        if (!open || open->closed() || !pumpChannel(open)) {
            continue;
        }
        for (const transport::Frame& grant : open->takeGrantsInFront()) {
            handleGrant(open, grant);
        }
        if (open->hasReceived() || open->streamEnded()) {
            loop_.post([this, open] {
                if (!open->closed()) {
                    processFrames(open);
                }
            });
        }
    }
}

}  // namespace velorin::runtime

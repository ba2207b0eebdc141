// Registration channels: the service manager's offers of callers' connections and ends of
// registrations.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "protocol/ticket.h"
#include "runtime/served_connection.h"
#include "runtime/service_loop.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

void ServiceLoop::serveRegistration(UniqueFd channel, RegistrationChannel registrations) {
    // Before the first claim comes, so that none pays for it.
    (void)protocol::prepareTickets();
    auto connection = std::make_shared<Connection>(std::move(channel), std::move(registrations));
    connection->self = connection;
    connection->channel->serve(connection);
    loop_.post([this, connection] {
        registrationChannels_.push_back(connection);
        add(connection);
    });
}

void ServiceLoop::handleOffer(const ConnectionPtr& connection, transport::Frame& frame) {
    static LogRateLimit lostOffers;
    static LogRateLimit refusedOffers;
    protocol::ConnectionOffer offer;
    if (protocol::read(frame.payload, &offer) != kOk ||
        frame.descriptors.size() + frame.descriptorsLost != 1) {
        close(connection);
        return;
    }
    const CallerInfo caller{static_cast<pid_t>(offer.pid), static_cast<uid_t>(offer.uid),
                            static_cast<gid_t>(offer.gid)};
    if (frame.descriptorsLost != 0) {
        // This process's shortage, not the service manager's word: the registration stands.
        logDropped(lostOffers, "out of descriptors: a caller's connection was lost", caller);
        return;
    }
    // Only a stream tells the loop when its peer ends: anything else, which no service manager
    // offers, is dropped rather than kept open for good.
    if (!transport::isStreamSocket(frame.descriptors.front().get())) {
        return;
    }
    // Tag 0: a connection to the process, whose caller claims its objects one by one. Another
    // tag: a connection to that registration's object alone.
    sp<LocalObject> object;
    if (offer.tag != 0) {
        object = connection->registrations->objectOf(offer.tag);
        if (!object) {
            return;  // a registration that has ended meanwhile: its caller finds it closed
        }
    }
    auto served =
        makeConnection(std::make_shared<CallChannel>(std::move(frame.descriptors.front())),
                       std::move(object), caller);
    served->offeredAt = std::chrono::steady_clock::now();
    served->channel->serve(served);
    if (!chargeCaller(*served)) {
        logDropped(refusedOffers, "refused a connection: its user holds as many as one may",
                   caller);
        return;
    }
    add(served);
    // An offer follows its caller's reply, so the caller has usually written its first request
    // by now: read it at once, not after another wait.
    onEvents(served, EPOLLIN);
}

void ServiceLoop::handleRegistrationEnded(const ConnectionPtr& connection,
                                          const transport::Frame& frame) {
    connection->registrations->onEnded(frame.header.code);
}

}  // namespace velorin::runtime

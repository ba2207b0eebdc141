/*
 * Serves the statistics object to clients over non-blocking sockets on the daemon's event loop. A
 * lookup's ticket is kept under its user by grant, and serve takes over the daemon's end of a
 * connection and registers it with the loop. Each event then receives or flushes, and the complete
 * requests are answered in turn: a claim must use up a ticket before other calls are accepted, and
 * method calls go on to the answer callback. A connection lives in the map under its id until drop
 * removes it.
 */
#include "statistics_server.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "client_connection.h"
#include "log.h"
#include "parcel/parcel_transport.h"
#include "statistics_description.h"
#include "velorin/binder.h"

namespace velorin::servicemanager {

struct StatisticsServer::Connection {
    Connection(uint64_t id, UniqueFd socket, const transport::PeerCredentials& caller)
        : client(id, std::move(socket), caller) {
        client.takeReleases();
    }

    ClientConnection client;
    Charge charge;  // the connection, among its user's client connections
    // Set by a successful claim and never cleared: one ticket opens the connection for the rest of
    // its life.
    bool claimed = false;
};

// Takes the key from the ticket's first bytes, so a ticket must be at least as long as a key.
// Setting the top bit turns 0x5, say, into 0x8000000000000005; the other 63 bits stay as drawn.
protocol::ProcessKey newStatisticsProcessKey(const protocol::Ticket& random) {
    protocol::ProcessKey key = 0;
    std::memcpy(&key, random.data(), sizeof(key));
    return key | (protocol::ProcessKey{1} << 63);
}

StatisticsServer::StatisticsServer(transport::EventLoop& loop, UserAccounts& accounts,
                                   Answer answer)
    : loop_(loop), accounts_(accounts), answer_(std::move(answer)) {}

// The loop's callbacks hold `this`, so each socket leaves the loop before the members go.
StatisticsServer::~StatisticsServer() {
    for (const auto& [id, connection] : connections_) {
        loop_.remove(connection->client.fd());
    }
}

void StatisticsServer::grant(const protocol::Ticket& ticket,
                             const transport::PeerCredentials& caller) {
    // Kept by user, not by process. Tickets are added only here, one at a time, so testing for
    // equality is enough to hold the bound: with 64 kept, the 65th pushes out the first.
    std::deque<protocol::Ticket>& kept = tickets_[caller.uid];
    if (kept.size() == kMaxStatisticsTicketsPerUser) {
        kept.pop_front();  // the user's oldest lookup: its claim gets kUnknownObject
    }
    kept.push_back(ticket);
}

// The charge comes first, so a user at its limit costs no further work. The connection enters the
// map only once the loop watches it; on an earlier failure it ends with this call.
status_t StatisticsServer::serve(UniqueFd end, const transport::PeerCredentials& caller) {
    Charge charge;
    if (!Charge::take(accounts_, caller.uid, Holding::kConnections, 1, &charge)) {
        return kLimitExceeded;
    }
    if (const status_t status = transport::setNonBlocking(end.get(), true); status != kOk) {
        return status;
    }
    const uint64_t id = nextConnection_++;
    auto connection = std::make_unique<Connection>(id, std::move(end), caller);
    const int fd = connection->client.fd();
    // The callback captures the id and not the connection. Ids are not reused, so an event for a
    // dropped connection finds nothing in onEvent.
    if (const status_t status = loop_.add(fd, EPOLLIN, [this, id](uint32_t) { onEvent(id); });
        status != kOk) {
        return status;
    }
    // Must match what the loop was told: onEvent and serveRequests decide by it.
    connection->client.registeredEvents = EPOLLIN;
    connection->charge = std::move(charge);
    connections_.emplace(id, std::move(connection));
    return kOk;
}

void StatisticsServer::onEvent(uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
        return;
    }
    ClientConnection& client = found->second->client;
    // While EPOLLOUT is watched a reply is waiting, so the event flushes and does not read. A dead
    // peer is not dropped here, since requests that arrived before its end may still be owed
    // replies; serveRequests tells when nothing is left.
    const status_t status =
        (client.registeredEvents & EPOLLOUT) != 0 ? client.flush() : client.receive();
    if (status != kOk && status != kWouldBlock && status != kDeadObject) {
        drop(id);
        return;
    }
    // The drop happens here because serveRequests still uses its reference to the connection,
    // which a drop destroys.
    if (!serveRequests(*found->second)) {
        drop(id);
    }
}

bool StatisticsServer::serveRequests(Connection& connection) {
    ClientConnection& client = connection.client;
    for (;;) {
        transport::Frame frame;
        const status_t next = client.nextRequest(&frame);
        if (next == kWouldBlock) {
            break;
        }
        if (next != kOk) {
            return false;
        }
        Parcel reply;
        const status_t status = answer(connection, frame, &reply);
        // The call has been carried out all the same; only its status and reply are discarded.
        if ((frame.header.flags & kInvokeOneWay) != 0) {
            continue;  // asks for no answer
        }
        const status_t sent = client.reply(frame.header, status, &reply);
        // kWouldBlock means that the reply waits for the socket to take it, which is no failure.
        if (sent != kOk && sent != kWouldBlock) {
            return false;
        }
    }
    const uint32_t wanted = client.wantedEvents();
    if (wanted == 0) {
        return false;  // the client has ended and has every reply it asked for
    }
    if (wanted != client.registeredEvents) {
        if (loop_.modify(client.fd(), wanted) != kOk) {
            return false;
        }
        client.registeredEvents = wanted;
    }
    return true;
}

// The order of the checks matters. A claim is the one request taken on an unclaimed connection;
// the token and description queries need a claim but no interface token; the rest must carry the
// token.
status_t StatisticsServer::answer(Connection& connection, const transport::Frame& frame,
                                  Parcel* reply) {
    const transport::FrameHeader& request = frame.header;
    if (request.code == kClaimCode) {
        // Tested before the ticket is looked at, so a claim for a wrong handle does not use it up.
        if (request.handle != kStatisticsHandle) {
            return kUnknownObject;
        }
        return claim(connection, frame.payload) ? kOk : kUnknownObject;
    }
    if (!connection.claimed || request.handle != kStatisticsHandle) {
        return kUnknownObject;  // never given on this connection
    }
    if (request.objectCount != 0 || !frame.descriptors.empty()) {
        return kBadValue;  // the statistics take no object and no descriptor
    }
    if (request.code == kTokenQueryCode) {
        return reply->writeString16(String16(kStatisticsToken));
    }
    if (request.code == kDescriptionCode) {
        return reply->writeString16(String16(kStatisticsDescription));
    }
    Parcel data;
    if (const status_t status = ParcelTransport::setData(data, frame.payload, {}); status != kOk) {
        return status;
    }
    // Reading the token moves past it, so the callback finds only the arguments.
    if (const status_t status = data.enforceInterfaceToken(String16(kStatisticsToken));
        status != kOk) {
        return status;
    }
    return answer_(connection.client.peer(), request.code, data, reply);
}

bool StatisticsServer::claim(Connection& connection, std::span<const uint8_t> ticket) {
    // The comparison below reads a full ticket's length from the span, so a shorter one must stop
    // here.
    if (ticket.size() != protocol::kTicketBytes) {
        return false;
    }
    // The peer's own uid selects the tickets: one granted to user 1000 is not found for a
    // connection of user 1001.
    const auto kept = tickets_.find(connection.client.peer().uid);
    if (kept == tickets_.end()) {
        return false;
    }
    const auto found =
        std::find_if(kept->second.begin(), kept->second.end(), [&](const protocol::Ticket& held) {
            return std::equal(held.begin(), held.end(), ticket.begin());
        });
    if (found == kept->second.end()) {
        return false;
    }
    kept->second.erase(found);  // a ticket is good once
    if (kept->second.empty()) {
        tickets_.erase(kept);
    }
    connection.claimed = true;
    return true;
}

void StatisticsServer::drop(uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
        return;
    }
    // The loop must let go of the descriptor before the erase destroys the connection that owns
    // it.
    loop_.remove(found->second->client.fd());
    connections_.erase(found);
}

}  // namespace velorin::servicemanager

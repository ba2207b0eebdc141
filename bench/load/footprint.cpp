/*
 * Reads a process's open descriptors and resident memory from /proc, and makes the connections
 * that help time such a reading. connectProbes goes through a lookup frame by frame: it finds a
 * name at the daemon, asks for a connection to the process behind it, and claims the handle with
 * the ticket it was given. settledFootprint then uses a probe's round trips to let a process catch
 * up with closed peers while its descriptors are counted.
 */
#include "footprint.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "transport/frame.h"
#include "transport/socket.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"

namespace velorin::load {

// Reports no error: if a /proc entry cannot be opened, as when the process has gone, its field
// keeps its initial value.
Footprint footprintOf(pid_t pid) {
    Footprint footprint;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* directory = ::opendir((base + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            // Skips the directory's own "." and ".." entries, which are not descriptors.
            if (entry->d_name[0] != '.') {
                ++footprint.descriptors;
            }
        }
        ::closedir(directory);
    }
    if (FILE* status = std::fopen((base + "/status").c_str(), "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "VmRSS:", 6) == 0) {
                // strtoul skips the padding and stops at the unit, so "VmRSS:    5120 kB" gives
                // 5120.
                footprint.residentKiB = std::strtoul(line + 6, nullptr, 10);
            }
        }
        std::fclose(status);
    }
    return footprint;
}

// Takes the next frame on the socket as the reply, so calls on one probe must not overlap. False
// covers a failed send, a failed receive and a reply whose status is not kOk.
bool Probe::transact(uint32_t code, const Parcel& data, transport::Frame* reply) {
    transport::FrameHeader header = transport::transactionHeader(code, data);
    header.call = ++lastCall_;
    header.handle = handle_;
    return transport::sendTransaction(socket_.get(), header, data) == kOk &&
           reader_.receiveFrame(socket_.get(), reply) == kOk && reply->header.status == kOk;
}

bool Probe::roundTrip() {
    transport::Frame reply;
    return transact(kTokenQueryCode, Parcel(), &reply);
}

pid_t Probe::peerPid() const {
    transport::PeerCredentials peer;
    return transport::peerCredentials(socket_.get(), &peer) == kOk ? peer.pid : -1;
}

// The daemon's probe is assigned as soon as the socket connects, so it can hold a connection even
// when the result is false.
bool connectProbes(const std::string& socketPath, const String16& name, Probe* daemon,
                   Probe* service) {
    UniqueFd socket;
    if (transport::connectTo(socketPath, &socket) != kOk) {
        return false;
    }
    *daemon = Probe(std::move(socket));
    Parcel request;
    protocol::write(protocol::FindRequest{name}, &request);
    transport::Frame reply;
    if (!daemon->roundTrip() || !daemon->transact(protocol::kFindService, request, &reply)) {
        return false;
    }
    Parcel found;
    protocol::FindReply lookup;
    // The descriptors move into the parcel along with the payload, since the connection asked for
    // below arrives as one; the frame is then filled again by the next call.
    if (ParcelTransport::setData(found, reply.payload, std::move(reply.descriptors)) != kOk ||
        protocol::read(found, &lookup) != kOk || !lookup.found) {
        return false;
    }
    Parcel connect;
    protocol::write(protocol::ConnectRequest{lookup.process}, &connect);
    Parcel connected;
    protocol::ConnectReply connection;
    if (!daemon->transact(protocol::kConnectProcess, connect, &reply) ||
        ParcelTransport::setData(connected, reply.payload, std::move(reply.descriptors)) != kOk ||
        protocol::read(connected, &connection) != kOk) {
        return false;
    }
    *service = Probe(std::move(connection.connection), lookup.handle);
    // The ticket from the lookup goes back over the new connection, and the token query after it
    // shows that the claimed handle answers.
    Parcel ticket;
    ticket.writeBytes(lookup.ticket);
    return service->transact(kClaimCode, ticket, &reply) && service->roundTrip();
}

// The probe must lead to the process that pid names, because its round trips wait for that
// process's loop alone. The expected count has to match exactly and includes the probe's own
// connection.
Footprint settledFootprint(pid_t pid, size_t expectedDescriptors, Probe& probe) {
    // A process learns that a peer has gone from its event loop only, which sends no signal. A
    // round trip on another connection is answered after the events that were ready before it;
    // more of them cover peers whose ends reach it later (a process still being torn down).
    constexpr int kMaxRoundTrips = 1000;
    for (int trip = 0; trip < kMaxRoundTrips && probe.roundTrip(); ++trip) {
        const Footprint footprint = footprintOf(pid);
        if (footprint.descriptors == expectedDescriptors) {
            return footprint;
        }
    }
    // Reached when a round trip failed or the count did not match in 1000 trips, so the caller
    // still has to compare the result with what it expected.
    return footprintOf(pid);
}

}  // namespace velorin::load

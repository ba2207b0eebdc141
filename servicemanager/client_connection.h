// One client's connection to the daemon: its socket, the requests it sent, the replies it has yet
// to take.
#pragma once

#include <cstdint>

#include "quotas.h"
#include "registry.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::servicemanager {

// Requests are served one at a time: while a reply waits for the client to read it, the
// connection takes no further request, so a client that does not read costs one reply at most.
class ClientConnection {
  public:
    ClientConnection(ConnectionId id, UniqueFd socket, const transport::PeerCredentials& peer)
        : id_(id), socket_(std::move(socket)), peer_(peer) {
        reader_.limitFrameBytes(kMaxRequestBytes);
        reader_.limitQueuedDescriptors(kMaxParkedDescriptorsPerConnection);
    }

    ConnectionId id() const { return id_; }
    int fd() const { return socket_.get(); }
    const transport::PeerCredentials& peer() const { return peer_; }

    // One read from the socket: kOk, kWouldBlock, kDeadObject at the peer's end (after which the
    // requests already received can still be taken, see inputEnded), or an error that ends it.
    status_t receive();
    bool inputEnded() const { return inputEnded_; }

    // The next request: kOk with a frame; kWouldBlock when none is complete or a reply still
    // waits; or the error that ends the connection (a bad header, a frame that is not a
    // transaction, kTooLarge for one larger than kMaxRequestBytes, refused by its header).
    status_t nextRequest(transport::Frame* frame);

    // Queues the reply to `request` and sends what the socket takes. kOk or kWouldBlock when it is
    // sent or queued; kLimitExceeded or kDeadObject when the connection should end.
    status_t reply(const transport::FrameHeader& request, status_t status, Parcel* data);
    // Passes over release frames, as a connection to an object of the daemon's own receives them.
    void takeReleases() { takesReleases_ = true; }
    // Sends queued replies: kOk when none is left, kWouldBlock, or kDeadObject.
    status_t flush() { return writer_.flush(socket_.get()); }

    // Descriptors and bytes the connection holds now, and what of them its user is charged.
    size_t heldDescriptors() const {
        return reader_.queuedDescriptors() + writer_.heldDescriptors();
    }
    size_t bufferedBytes() const { return reader_.bufferedBytes() + writer_.queuedBytes(); }
    size_t chargedDescriptors = 0;
    size_t chargedBytes = 0;

    // Epoll events the connection needs now: output while a reply waits, else input until its end.
    uint32_t wantedEvents() const;
    // What is registered with the loop, so that it is changed only when it differs.
    uint32_t registeredEvents = 0;

  private:
    const ConnectionId id_;
    const UniqueFd socket_;
    const transport::PeerCredentials peer_;
    transport::FrameReader reader_;
    transport::FrameWriter writer_;
    bool inputEnded_ = false;
    bool takesReleases_ = false;
};

}  // namespace velorin::servicemanager

#include "client_connection.h"

#include <sys/epoll.h>

#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "quotas.h"

namespace velorin::servicemanager {

status_t ClientConnection::receive() {
    const status_t status = reader_.fill(socket_.get());
    if (status == kDeadObject) {
        // Only noted, since reader_ may still hold whole requests, which the daemon serves before
        // it drops the client.
        inputEnded_ = true;
    }
    return status;
}

status_t ClientConnection::nextRequest(transport::Frame* frame) {
    if (!writer_.empty()) {
        return kWouldBlock;
    }
    for (;;) {
        const status_t status = reader_.next(frame);
        if (status != kOk) {
            return status;
        }
        const bool release =
            frame->header.kind == static_cast<uint16_t>(transport::FrameKind::kRelease);
        if (release && takesReleases_) {
            continue;  // the daemon's own object outlives every reference to it
        }
        if (frame->header.kind != static_cast<uint16_t>(transport::FrameKind::kTransaction)) {
            return kProtocolError;
        }
        return kOk;
    }
}

status_t ClientConnection::reply(const transport::FrameHeader& request, status_t status,
                                 Parcel* data) {
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
    header.code = request.code;
    header.status = status;
    header.call = request.call;
    std::vector<UniqueFd> descriptors;
    std::span<const uint8_t> payload;
    // Any other status sends the header alone, so `data` may be null then, as in the daemon's
    // hangUp().
    if (status == kOk) {
        payload = data->data();
        descriptors = std::move(ParcelTransport::descriptors(*data));
    }
    const status_t queued =
        writer_.enqueue(header, payload, std::move(descriptors), kMaxQueuedBytesPerConnection);
    if (queued != kOk) {
        return queued;
    }
    return flush();
}

uint32_t ClientConnection::wantedEvents() const {
    if (!writer_.empty()) {
        return EPOLLOUT;
    }
    // On 0 the daemon drops the client.
    return inputEnded_ ? 0u : static_cast<uint32_t>(EPOLLIN);
}

}  // namespace velorin::servicemanager

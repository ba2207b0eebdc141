// Reading and writing frames on a socket, with the descriptors that travel beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "transport/frame.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::transport {

// Sends one whole frame on a blocking socket: one sendmsg for header and payload in the usual
// case, the descriptors with the first byte, MSG_NOSIGNAL. kDeadObject when the peer is gone.
status_t sendFrame(int socket, const FrameHeader& header, std::span<const uint8_t> payload,
                   std::span<const int> descriptors);

// Assembles frames from a socket. It reads greedily; descriptors queue in arrival order and each
// frame takes as many as its header declares (a frame's descriptors arrive with its first byte,
// so they are always there by the time its header is complete). Every descriptor is owned from
// the recvmsg that brings it; MSG_CTRUNC is a protocol error. Works on blocking sockets
// (receiveFrame) and non-blocking ones (fill and next).
class FrameReader {
  public:
    // Descriptors waiting for their frame beyond this are a protocol error.
    static constexpr size_t kMaxQueuedDescriptors = 2 * kMaxDescriptorsPerFrame;

    // One recvmsg. kOk when bytes came, kWouldBlock when none were there, kDeadObject at the
    // peer's end, kProtocolError on truncated descriptors, kNoMemory when the buffer can't grow.
    status_t fill(int socket);

    // Takes the next complete frame. Returns kOk with a frame, kWouldBlock when the frame is not
    // complete yet, or the error that makes the stream unusable (a bad header, missing
    // descriptors); after an error the connection should be closed.
    status_t next(Frame* frame);

    // Blocks (on a blocking socket) until one whole frame is there.
    status_t receiveFrame(int socket, Frame* frame);

    size_t bufferedBytes() const { return buffer_.size() - consumed_; }

  private:
    std::vector<uint8_t> buffer_;
    size_t consumed_ = 0;
    std::deque<UniqueFd> descriptors_;
};

// Queues frames for a non-blocking socket and writes what the socket takes.
class FrameWriter {
  public:
    // Adds a frame; kLimitExceeded when the queue would pass `maxQueuedBytes`.
    status_t enqueue(const FrameHeader& header, std::span<const uint8_t> payload,
                     std::vector<UniqueFd> descriptors, size_t maxQueuedBytes);
    // Writes as much as the socket takes: kOk when the queue is empty, kWouldBlock when some
    // remains, kDeadObject when the peer is gone.
    status_t flush(int socket);
    size_t queuedBytes() const { return queuedBytes_; }
    bool empty() const { return queue_.empty(); }

  private:
    struct Pending {
        std::vector<uint8_t> bytes;  // header and payload
        std::vector<UniqueFd> descriptors;
        size_t sent = 0;
    };
    std::deque<Pending> queue_;
    size_t queuedBytes_ = 0;
};

}  // namespace velorin::transport

// A push channel: a socket the daemon writes frames to, never reads and never waits on, whose
// queue is charged to the users whose requests caused each frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "transport/event_loop.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "user_accounts.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::servicemanager {

// Registration channels and watch channels are both push channels. Frames that the socket does
// not take wait in the daemon's queue, each with the charge it came with, which is given back once
// the frame is sent or the channel goes. The peer sends nothing: data from it, or its hang-up,
// ends the channel, and so does a write that fails while the loop flushes.
class PushChannel {
  public:
    // Why the channel ended: "closed", or what the peer did wrong. It runs last in the loop's
    // callback, so that the owner may destroy the channel there.
    using Ended = std::function<void(const char* reason)>;

    // `maxQueuedBytes`: the most the daemon's queue may hold for the channel.
    PushChannel(transport::EventLoop& loop, UniqueFd socket, size_t maxQueuedBytes);
    ~PushChannel();
    PushChannel(const PushChannel&) = delete;
    PushChannel& operator=(const PushChannel&) = delete;

    // Makes the socket non-blocking, keeps its send buffer (kernel memory charged to the daemon)
    // to `sendBufferBytes`, and watches it. kBadValue for a socket that takes neither.
    status_t start(int sendBufferBytes, Ended ended);

    // Queues a frame, paid for by `charge` (which may be empty, for a notice). kLimitExceeded,
    // and the charge given back, when the queue would pass its bound. It goes with flush().
    status_t enqueue(const transport::FrameHeader& header, std::span<const uint8_t> payload,
                     std::vector<UniqueFd> descriptors, Charge charge);
    // Writes what the socket takes, gives back the charges of the frames sent, and watches for
    // room while any waits. kOk or kWouldBlock; anything else means the channel is broken, and
    // the caller ends it (`ended` does not run for it).
    status_t flush();

    int fd() const { return socket_.get(); }
    size_t queuedBytes() const { return writer_.queuedBytes(); }
    size_t queuedFrames() const { return writer_.queuedFrames(); }

  private:
    void onEvent(uint32_t events);

    transport::EventLoop& loop_;
    const UniqueFd socket_;
    const size_t maxQueuedBytes_;
    transport::FrameWriter writer_;
    // The charge of each frame in `writer_`, in order. A vector, which holds nothing while nothing
    // waits: a deque would cost every channel half a kilobyte.
    std::vector<Charge> charges_;
    Ended ended_;
    bool watched_ = false;
    bool watchingOutput_ = false;
};

}  // namespace velorin::servicemanager

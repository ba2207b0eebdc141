/*
 * Sends frames one way over a socket without blocking. enqueue() queues a frame with its charge,
 * flush() writes what the socket takes, and while some remains the event loop calls onEvent() to
 * flush again once there is room. start() must succeed first. The owner hears through `ended` of a
 * peer that closed or wrote and of a flush that failed in the loop, and may destroy the channel
 * there.
 */
#include "push_channel.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <utility>

#include "transport/socket.h"

namespace velorin::servicemanager {

PushChannel::PushChannel(transport::EventLoop& loop, UniqueFd socket, size_t maxQueuedBytes)
    : loop_(loop), socket_(std::move(socket)), maxQueuedBytes_(maxQueuedBytes) {}

// The loop must let go of the descriptor before socket_ closes it; without a successful start()
// there is nothing to remove.
PushChannel::~PushChannel() {
    if (watched_) {
        loop_.remove(socket_.get());
    }
}

status_t PushChannel::start(int sendBufferBytes, Ended ended) {
    const int fd = socket_.get();
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof(sendBufferBytes)) != 0) {
        return kBadValue;
    }
    if (const status_t status = transport::setNonBlocking(fd, true); status != kOk) {
        return status;
    }
    if (const status_t status =
            loop_.add(fd, EPOLLIN, [this](uint32_t events) { onEvent(events); });
        status != kOk) {
        return status;
    }
    watched_ = true;
    ended_ = std::move(ended);
    return kOk;
}

status_t PushChannel::enqueue(const transport::FrameHeader& header,
                              std::span<const uint8_t> payload, std::vector<UniqueFd> descriptors,
                              Charge charge) {
    if (const status_t status =
            writer_.enqueue(header, payload, std::move(descriptors), maxQueuedBytes_);
        status != kOk) {
        return status;  // the charge goes back as it goes out of scope
    }
    charges_.push_back(std::move(charge));
    return kOk;
}

status_t PushChannel::flush() {
    const status_t status = writer_.flush(socket_.get());
    if (status != kOk && status != kWouldBlock) {
        return status;
    }
    // charges_ runs parallel to the writer's queue, oldest first: with 5 charges and 2 frames
    // waiting, the first 3 were sent and their charges go back.
    const size_t waiting = writer_.queuedFrames();
    if (charges_.size() > waiting) {
        charges_.erase(charges_.begin(),
                       charges_.begin() + static_cast<ptrdiff_t>(charges_.size() - waiting));
        if (charges_.empty()) {
            charges_.shrink_to_fit();  // an idle channel holds nothing
        }
    }
    // Output is watched only while frames wait: an idle socket is nearly always writable and would
    // wake the loop for nothing.
    const bool wantOutput = status == kWouldBlock;
    if (wantOutput != watchingOutput_) {
        if (const status_t watched =
                loop_.modify(socket_.get(), wantOutput ? EPOLLIN | EPOLLOUT : EPOLLIN);
            watched != kOk) {
            return watched;  // a channel the loop cannot follow
        }
        watchingOutput_ = wantOutput;
    }
    return status;
}

void PushChannel::onEvent(uint32_t events) {
    // A copy: the owner may destroy this channel, and with it `ended_`, while it runs.
    const Ended ended = ended_;
    // A peer that closes also raises EPOLLIN, so only data that can be read tells a write from a
    // close.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        // The peer sends nothing on a push channel: data there is a broken peer, not a request.
        const bool data = (events & EPOLLIN) != 0 && transport::hasDataToRead(socket_.get());
        ended(data ? "unexpected data on its channel" : "closed");
        // Nothing of this object may be touched once `ended` has run.
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        if (const status_t status = flush(); status != kOk && status != kWouldBlock) {
            ended(status == kDeadObject ? "closed" : statusName(status));
        }
    }
}

}  // namespace velorin::servicemanager

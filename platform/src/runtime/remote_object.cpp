#include "runtime/remote_object.h"

#include <poll.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "transport/frame.h"
#include "velorin/parcel.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

RemoteObject::RemoteObject(UniqueFd connection, std::optional<ServingProcess> server)
    : connection_(std::move(connection)), server_(server) {
    // The socket may have been left non-blocking by whoever sent it: sendFrame and receiveFrame
    // wait with poll when it would block, so its flags need no system call here.
    if (!connection_.valid()) {
        dead_ = true;
    }
}

RemoteObject::~RemoteObject() {
    if (deathWatch_) {
        deathWatch_->close();
    }
}

status_t RemoteObject::watchDeath(const sp<DeathObserver>& observer) {
    std::shared_ptr<DeathWatch> watch;
    {
        std::lock_guard lock(watchMutex_);
        if (!deathWatch_) {
            deathWatch_ = std::make_shared<DeathWatch>(connection_.get());
        }
        watch = deathWatch_;
    }
    return watch->add(observer);
}

status_t RemoteObject::cancelDeathWatch(const sp<DeathObserver>& observer) {
    std::lock_guard lock(watchMutex_);
    return deathWatch_ ? deathWatch_->cancel(observer) : kNameNotFound;
}

status_t RemoteObject::invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    return invokeWithin(defaultCallTimeout(), code, data, reply, flags);
}

status_t RemoteObject::invokeWithin(std::chrono::milliseconds limit, uint32_t code,
                                    const Parcel& data, Parcel* reply, uint32_t flags) {
    // The time spent waiting for the lock counts too: a caller's limit covers the whole call.
    transport::Deadline deadline;
    if (limit > kNoTimeLimit) {
        deadline = std::chrono::steady_clock::now() + limit;
    }
    if (reply == nullptr) {
        return kBadValue;
    }
    reply->clear();
    if (data.errorState() != kOk) {
        return data.errorState();
    }
    if (data.dataSize() > transport::kMaxPayloadBytes ||
        data.descriptorCount() > transport::kMaxDescriptorsPerFrame) {
        return kTooLarge;
    }
    if (dead_) {
        return kDeadObject;
    }
    if (!enterCall(deadline)) {
        return kTimedOut;
    }
    struct Turn {
        RemoteObject* object;
        ~Turn() { object->leaveCall(); }
    } turn{this};
    if (dead_) {
        return kDeadObject;
    }
    return transactLocked(deadline, code, data, reply, flags);
}

bool RemoteObject::enterCall(const transport::Deadline& deadline) {
    std::unique_lock lock(turnMutex_);
    const auto free = [this] { return !inCall_; };
    if (!deadline) {
        turnFree_.wait(lock, free);
    } else if (!turnFree_.wait_until(lock, *deadline, free)) {
        return false;
    }
    inCall_ = true;
    return true;
}

void RemoteObject::leaveCall() {
    {
        std::lock_guard lock(turnMutex_);
        inCall_ = false;
    }
    turnFree_.notify_one();
}

status_t RemoteObject::transactLocked(const transport::Deadline& deadline, uint32_t code,
                                      const Parcel& data, Parcel* reply, uint32_t flags) {
    // Whatever the console holds must be out before this thread waits on another process.
    flushConsole();
    status_t status = transport::sendTransaction(connection_.get(), code, data, flags, deadline);
    if (status == kDeadObject || status == kTimedOut) {
        // Part of the frame may have gone: the stream is out of step for good.
        markDeadLocked();
    }
    if (status != kOk || (flags & kInvokeOneWay) != 0) {
        return status;
    }

    transport::Frame frame;
    for (;;) {
        status = reader_.receiveFrame(connection_.get(), &frame, deadline);
        if (status == kTimedOut) {
            ++abandonedReplies_;
            return status;
        }
        if (status == kOk &&
            frame.header.kind != static_cast<uint16_t>(transport::FrameKind::kReply)) {
            status = kProtocolError;
        }
        if (status != kOk) {
            // The stream is out of step with the peer (or over): nothing more can be read from it.
            markDeadLocked();
            return status;
        }
        if (abandonedReplies_ == 0) {
            break;
        }
        --abandonedReplies_;  // the late answer of a call that gave up
    }
    status = ParcelTransport::setData(*reply, frame.payload, std::move(frame.descriptors));
    if (status != kOk) {
        return status;
    }
    return frame.header.status;
}

status_t RemoteObject::openConnection(UniqueFd* connection) {
    Parcel reply;
    if (const status_t status = invoke(kNewConnectionCode, Parcel(), &reply, 0); status != kOk) {
        return status;
    }
    UniqueFd opened;
    if (ParcelTransport::readConnection(reply, &opened) != kOk) {
        return kProtocolError;  // a reply that is no answer
    }
    *connection = std::move(opened);
    return kOk;
}

void RemoteObject::markDeadLocked() {
    dead_ = true;
    ::shutdown(connection_.get(), SHUT_RDWR);
}

bool RemoteObject::isAlive() const {
    if (dead_) {
        return false;
    }
    pollfd entry{connection_.get(), POLLRDHUP, 0};
    const int ready = ::poll(&entry, 1, 0);
    return ready == 0 || (ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0);
}

}  // namespace velorin::runtime

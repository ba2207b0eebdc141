#include "runtime/remote_object.h"

#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "runtime/async_completion.h"
#include "runtime/call_deadline.h"
#include "runtime/service_loop.h"
#include "transport/frame.h"
#include "transport/socket.h"
#include "velorin/parcel.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

RemoteObject::RemoteObject(UniqueFd connection, std::optional<ServingProcess> server)
    : RemoteObject(std::make_shared<CallChannel>(std::move(connection)), 0, std::nullopt, server) {}

RemoteObject::RemoteObject(std::shared_ptr<CallChannel> channel, uint64_t handle,
                           std::optional<protocol::Ticket> ticket,
                           std::optional<ServingProcess> server)
    : channel_(std::move(channel)), handle_(handle), server_(server), ticket_(ticket) {
    channel_->addReference();
}

RemoteObject::RemoteObject(std::shared_ptr<CallChannel> channel, uint64_t handle, Given)
    : RemoteObject(std::move(channel), handle, std::nullopt, std::nullopt) {
    claimed_ = true;
    imported_ = true;
}

RemoteObject::~RemoteObject() {
    if (deathWatch_) {
        deathWatch_->close();
    }
    if (imported_) {
        channel_->imports().forget(handle_, this);  // a later receipt makes a new reference
    }
    if (claimed_) {
        channel_->queueRelease(handle_, given_);
    }
    channel_->dropReference();
}

status_t RemoteObject::watchDeath(const sp<DeathObserver>& observer) {
    std::shared_ptr<DeathWatch> watch;
    {
        std::lock_guard lock(watchMutex_);
        if (!deathWatch_) {
            deathWatch_ = std::make_shared<DeathWatch>(channel_);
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
    // Made while handling a call: no longer than that call's caller waits.
    limit = limitWithinCurrentCall(limit);
    // The limit covers the whole call: the wait for the stream, the send and the reply.
    transport::Deadline deadline;
    if (limit > kNoTimeLimit) {
        deadline = std::chrono::steady_clock::now() + limit;
    }
    if (reply == nullptr) {
        return kBadValue;
    }
    reply->clear();
    if (const status_t sendable = checkSendable(data); sendable != kOk) {
        return sendable;
    }
    if (data.objectCount() > 0) {
        // The peer may call them as soon as it reads the call.
        ServiceLoop::instance().exportObjects(channel_, data, peer());
    }
    CallChannel::Started started;
    const status_t status = start(code, data, flags, deadline, &started);
    if (status != kOk && data.objectCount() > 0) {
        ServiceLoop::instance().withdrawObjects(channel_, data);
    }
    if (status != kOk || started.call == 0) {
        return status;
    }
    return channel_->await(started.call, deadline, reply);
}

status_t RemoteObject::checkSendable(const Parcel& data) {
    if (data.errorState() != kOk) {
        return data.errorState();
    }
    if (data.dataSize() > transport::kMaxPayloadBytes ||
        data.descriptorCount() > transport::kMaxDescriptorsPerFrame) {
        return kTooLarge;
    }
    return kOk;
}

status_t RemoteObject::invokeAsync(uint32_t code, const Parcel& data, CallCompletion done,
                                   const CallOptions& options, sp<PendingCall>* call) {
    if (!done) {
        return kBadValue;
    }
    // The limit covers the whole call, as a blocking one's does; made while handling a call, no
    // longer than that call's caller waits.
    const std::chrono::milliseconds limit =
        limitWithinCurrentCall(options.limit.value_or(defaultCallTimeout()));
    transport::Deadline deadline;
    if (limit > kNoTimeLimit) {
        deadline = std::chrono::steady_clock::now() + limit;
    }
    if (const status_t sendable = checkSendable(data); sendable != kOk) {
        return sendable;
    }
    ServiceLoop& loop = ServiceLoop::instance();
    // Nobody waits to read the reply: the loop does.
    if (!channel_->served()) {
        loop.serveReplies(channel_, peer());
    }
    if (data.objectCount() > 0) {
        loop.exportObjects(channel_, data, peer());
    }
    const bool oneWay = (options.flags & kInvokeOneWay) != 0;
    CallChannel::Async async;
    async.deadline = deadline;
    // The completion holds this reference until it runs, so that the loop serves the connection
    // that far.
    const sp<RemoteObject> self(this);
    async.onCall = [self, done, executor = options.executor](status_t status,
                                                             transport::Frame frame) {
        auto result = std::make_shared<CallResult>();
        result->status = status;
        if (frame.header.kind == static_cast<uint16_t>(transport::FrameKind::kReply)) {
            if (const status_t received = ParcelTransport::setReceived(
                    result->reply, std::move(frame.payload), frame.header.objectCount,
                    std::move(frame.descriptors), self->channel_);
                received != kOk) {
                result->status = received;
            }
        }
        deliverCompletion(
            executor, [done, result] { done(result->status, result->reply); }, true);
    };
    CallChannel::Started started;
    const status_t status = start(code, data, options.flags, deadline, &started, &async);
    if (status != kOk) {
        if (data.objectCount() > 0) {
            loop.withdrawObjects(channel_, data);
        }
        return status;
    }
    if (started.armTimerAt) {
        armCallTimer(channel_, *started.armTimerAt);
    }
    if (oneWay) {
        // Sent, and nothing more comes of it.
        deliverCompletion(
            options.executor,
            [done] {
                Parcel none;
                done(kOk, none);
            },
            false);
    }
    if (call != nullptr) {
        *call = oneWay ? sp<PendingCall>(new EndedCall)
                       : sp<PendingCall>(new ChannelCall(channel_, started.call));
    }
    return kOk;
}

status_t RemoteObject::start(uint32_t code, const Parcel& data, uint32_t flags,
                             const transport::Deadline& deadline, CallChannel::Started* started,
                             CallChannel::Async* async) {
    std::unique_lock lock(claimMutex_);
    if (!ticket_) {
        lock.unlock();
        return channel_->start(handle_, code, data, flags, deadline, nullptr, started, async);
    }
    if (async != nullptr) {
        async->onClaim = [self = sp<RemoteObject>(this)](status_t status, transport::Frame) {
            self->claimed_ = status == kOk;
        };
    }
    const status_t status =
        channel_->start(handle_, code, data, flags, deadline, &*ticket_, started, async);
    if (status != kOk) {
        return status;  // the ticket stays for the next call
    }
    ticket_.reset();
    lock.unlock();
    if (async != nullptr) {
        return kOk;
    }
    // The claim is answered before the call that follows it (a one-way call too: its first call
    // waits for the claim's answer, so that the reference knows whether it holds the object).
    claimed_ = channel_->await(started->claim, deadline, nullptr) == kOk;
    return kOk;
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

CallerInfo RemoteObject::peer() const {
    if (const std::optional<CallerInfo> known = channel_->peer()) {
        return *known;
    }
    // A connection that the peer's process made and passed: the kernel knows its maker.
    transport::PeerCredentials credentials;
    if (transport::peerCredentials(channel_->fd(), &credentials) == kOk) {
        return CallerInfo{credentials.pid, credentials.uid, credentials.gid};
    }
    return CallerInfo{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
}

bool RemoteObject::isAlive() const {
    return channel_->isAlive();
}

}  // namespace velorin::runtime

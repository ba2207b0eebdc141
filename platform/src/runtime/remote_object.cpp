#include "runtime/remote_object.h"

#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "transport/frame.h"
#include "velorin/parcel.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

RemoteObject::RemoteObject(UniqueFd connection, std::optional<ServingProcess> server)
    : channel_(std::move(connection)), server_(server) {}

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
            deathWatch_ = std::make_shared<DeathWatch>(channel_.fd());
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
    // The limit covers the whole call: the wait for the stream, the send and the reply.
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
    return channel_.call(0, code, data, reply, flags, deadline);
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

bool RemoteObject::isAlive() const {
    return channel_.isAlive();
}

}  // namespace velorin::runtime

#include "velorin/service.h"

#include <unistd.h>

#include <utility>

namespace velorin {

LocalObject::LocalObject(String16 interfaceToken) : token_(std::move(interfaceToken)) {}

status_t LocalObject::invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (reply == nullptr) {
        return kBadValue;
    }
    reply->clear();
    if (data.errorState() != kOk) {
        return data.errorState();
    }
    CallContext context;
    context.caller = CallerInfo{::getpid(), ::getuid(), ::getgid()};
    context.flags = flags;
    context.descriptorsReceived = data.descriptorCount();
    // The handler reads the request from its start, as it would one that came over a connection.
    data.setDataPosition(0);
    status_t status = dispatch(code, data, reply, context);
    if (reply->errorState() != kOk) {
        status = reply->errorState();
        reply->clear();
    }
    if ((flags & kInvokeOneWay) != 0) {
        // A one-way caller learns nothing of the outcome.
        reply->clear();
        return kOk;
    }
    return status;
}

status_t LocalObject::dispatch(uint32_t code, const Parcel& data, Parcel* reply,
                               const CallContext& context) {
    if (code == kTokenQueryCode) {
        return onTokenQuery(reply, context);
    }
    return onInvoke(code, data, reply, context);
}

status_t LocalObject::onTokenQuery(Parcel* reply, const CallContext& /*context*/) {
    return reply->writeString16(token_);
}

}  // namespace velorin

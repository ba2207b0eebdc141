#include "token_query.h"

namespace service_tool {

namespace {

// The statuses that the transport gives a call that got no answer; an object's own answer is
// anything else (the runtime answers the token query with kOk or a status of the object's).
bool isCallFailure(velorin::status_t status) {
    switch (status) {
        case velorin::kDeadObject:
        case velorin::kTimedOut:
        case velorin::kTooLarge:
        case velorin::kProtocolError:
        case velorin::kNoMemory:
        case velorin::kWouldBlock:
            return true;
        default:
            return false;
    }
}

}  // namespace

velorin::String16 queryInterfaceToken(velorin::sp<velorin::IBinder> object,
                                      velorin::status_t* callFailure) {
    if (callFailure != nullptr) {
        *callFailure = velorin::kOk;
    }
    if (!object) {
        return {};
    }
    velorin::Parcel data;
    velorin::Parcel reply;
    const velorin::status_t status = object->invokeWithin(
        velorin::tokenQueryTimeout(), velorin::kTokenQueryCode, data, &reply, 0);
    if (status != velorin::kOk) {
        if (callFailure != nullptr && isCallFailure(status)) {
            *callFailure = status;
        }
        return {};
    }
    return reply.readString16();
}

}  // namespace service_tool

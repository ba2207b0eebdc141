/*
 * Answers requests through a table that pairs each code with a member function. One handler copies
 * the unread rest of the request into the reply, the other writes the caller's credentials from
 * the call context, and neither keeps state between calls.
 */
#include "echo_service.h"

#include "request_items.h"

namespace samples {

using velorin::CallContext;
using velorin::Parcel;
using velorin::status_t;

const velorin::Method<EchoService> EchoService::kMethods[] = {
    {kEcho, "ECHO", "any items -> the same items", &EchoService::echo},
    {kWhoCalls, "WHO_CALLS", "-> i32 pid, u32 uid, u32 gid", &EchoService::whoCalls},
};

EchoService::EchoService() : MethodTableObject(kToken, kMethods) {}

status_t EchoService::echo(const Parcel& data, Parcel* reply, const CallContext& context) {
    if (context.descriptorsReceived != 0) {
        return velorin::kBadType;
    }
    // Starting at the cursor leaves out what was read before it, such as the interface token.
    return reply->writeBytes(data.data().subspan(data.dataPosition()));
}

status_t EchoService::whoCalls(const Parcel& data, Parcel* reply, const CallContext& context) {
    if (const status_t status = expectEnd(data); status != velorin::kOk) {
        return status;
    }
    reply->writeInt32(context.caller.pid);
    reply->writeUint32(context.caller.uid);
    return reply->writeUint32(context.caller.gid);
}

}  // namespace samples

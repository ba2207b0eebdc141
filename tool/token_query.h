// The interface token query shared by the list and call commands.
#pragma once

#include <velorin/ipc.h>
#include <velorin/text.h>

namespace service_tool {

// Asks `object` for its interface token, within velorin::tokenQueryTimeout(). Empty when the
// reference is null, the query fails or the object reports none; callers take an empty token to
// mean "no usable token". When `callFailure` is given, it receives the status of a query whose
// call itself failed (no answer in time, the connection ended, another failure of the transport),
// and kOk otherwise, also when the object answered with an error status.
velorin::String16 queryInterfaceToken(velorin::sp<velorin::IBinder> object,
                                      velorin::status_t* callFailure = nullptr);

}  // namespace service_tool

// The interface token query shared by the list and call commands.
#pragma once

#include <velorin/ipc.h>
#include <velorin/text.h>

namespace service_tool {

// Asks `object` for its interface token. Empty when the reference is null, the query fails or the
// object reports none; callers take an empty token to mean "no usable token".
velorin::String16 queryInterfaceToken(velorin::sp<velorin::IBinder> object);

}  // namespace service_tool

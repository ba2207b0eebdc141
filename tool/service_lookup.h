// Looking a service up by the name typed on the command line.
#pragma once

#include <velorin/ipc.h>
#include <velorin/text.h>

namespace service_tool {

// Looks `name` up. True with the answer in `object` (null: the name is not registered); false
// when the service manager gave no answer, after a diagnostic line on `err` that names the
// failure.
bool lookUpService(velorin::ServiceManager& manager, const char* name, velorin::TextOutput& err,
                   velorin::sp<velorin::IBinder>* object);

}  // namespace service_tool

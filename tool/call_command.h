// service call SERVICE CODE [arguments]: one transaction to a named service.
#pragma once

#include <velorin/ipc.h>

#include "command.h"

namespace service_tool {

// Starts with the global optind on the word "call". Sends nothing when the service is missing,
// has no interface token or an argument is bad, or the lookup fails (exit status 20); a call that
// fails is reported after its result.
CommandResult runCall(velorin::ServiceManager& manager, int argc, char** argv,
                      const Console& console);

}  // namespace service_tool

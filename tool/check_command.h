// service check SERVICE: whether a service of that name is registered.
#pragma once

#include <velorin/ipc.h>

#include "command.h"

namespace service_tool {

// Starts with the global optind on the word "check". A lookup that the service manager fails is
// no answer: a diagnostic and exit status 20 instead of "not found".
CommandResult runCheck(velorin::ServiceManager& manager, int argc, char** argv,
                       const Console& console);

}  // namespace service_tool

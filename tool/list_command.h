// service list: every registered service with its index, name and interface token.
#pragma once

#include <velorin/ipc.h>

#include "command.h"

namespace service_tool {

// Ignores every word after "list"; always ends with exit status 0.
CommandResult runList(velorin::ServiceManager& manager, const Console& console);

}  // namespace service_tool

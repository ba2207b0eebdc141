// service list: every registered service with its index, name and interface token.
#pragma once

#include <velorin/ipc.h>

#include "command.h"

namespace service_tool {

// Ignores every word after "list". Exit status 0, or 20 when the service manager failed the
// enumeration (nothing is listed) or a lookup (that line shows no token, the listing goes on and
// one diagnostic follows it).
CommandResult runList(velorin::ServiceManager& manager, const Console& console);

}  // namespace service_tool

// The front end: options, dispatch on the command word and the usage text.
#pragma once

#include <velorin/ipc.h>

#include "command.h"

namespace service_tool {

// Runs one command line against `manager` and returns the exit status. Option parsing goes on
// from the global optind as it stands (1 at process start; 0 makes getopt start afresh). Options
// count only before the command word; -h and -? ask for the usage text, an unknown letter is a
// usage error after getopt's own diagnostic.
int runCommandLine(velorin::ServiceManager& manager, int argc, char** argv, const Console& console);

}  // namespace service_tool

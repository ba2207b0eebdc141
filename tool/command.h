// What every command of the tool is given and what it hands back to the front end.
#pragma once

#include <velorin/text.h>

namespace service_tool {

// The exit statuses of the tool.
inline constexpr int kExitSuccess = 0;
// Bad usage, a bad argument, a missing service or a failed call.
inline constexpr int kExitUsageError = 10;
// No service manager at start, or one that failed to answer a lookup or the listing.
inline constexpr int kExitNoServiceManager = 20;

// The two streams a command writes to: results on `out`, diagnostics on `err`. The tool passes
// the console streams; tests pass streams that capture.
struct Console {
    velorin::TextOutput& out;
    velorin::TextOutput& err;
};

struct CommandResult {
    int exitStatus = kExitSuccess;
    bool showUsage = false;  // the usage text is to follow
};

}  // namespace service_tool

// The key by which the daemon names a process that serves objects.
#pragma once

#include <sys/types.h>

#include "protocol/service_manager_protocol.h"

namespace velorin::servicemanager {

// The key of process `pid`: its start time since boot (in clock ticks, from /proc/PID/stat) above
// its pid, so that it never names another process, not even across a restart of the daemon. When
// the start time cannot be read, a random key with the top bit set, which no start time reaches.
protocol::ProcessKey processKeyOf(pid_t pid);

}  // namespace velorin::servicemanager

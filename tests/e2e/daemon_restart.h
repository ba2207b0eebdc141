// A daemon restart under a live service and a live client: the runtime tests end the daemon with
// SIGTERM, the fault tests kill it outright.
#pragma once

#include <functional>
#include <string>

#include "system.h"

namespace velorin::e2e {

// Starts the echo service `name` on `system`, whose daemon runs, and a client that connects to it
// through that daemon. Then ends the daemon with `signal` and hands its wait status to
// `checkEnd`, for what that way of ending leaves behind. Expects that while no daemon runs the
// name cannot be checked, that after a new daemon starts the client's old connection still
// serves a call, and that the service registers again with the new daemon.
void expectServiceAndClientOutliveTheDaemon(System& system, const std::string& name, int signal,
                                            const std::function<void(int waitStatus)>& checkEnd);

}  // namespace velorin::e2e

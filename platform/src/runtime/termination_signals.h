// SIGTERM and SIGINT, which stop the service loop of a service process.
#pragma once

namespace velorin::runtime {

// Installs handlers of SIGTERM and SIGINT that stop the service loop, and keeps what they
// replace; nothing when they are installed already. A stop that comes before the loop runs is
// kept, so the loop then returns at once.
void catchTerminationSignals();
// Puts back what catchTerminationSignals replaced; nothing when it is not in force.
void releaseTerminationSignals();
// Unblocks SIGTERM and SIGINT on the calling thread, for programs that held them blocked until
// their loop serves.
void unblockTerminationSignals();

}  // namespace velorin::runtime

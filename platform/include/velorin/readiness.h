// Telling a supervisor that a service (or the service manager) is ready to serve.
#pragma once

#include "velorin/export.h"

namespace velorin {

// A supervisor names one of two channels in the environment:
//  - NOTIFY_SOCKET: a datagram socket (a path, or "@name" for the abstract namespace) that
//    receives "READY=1", as service managers of init systems expect;
//  - VELORIN_READY_FD: a descriptor number that receives one line end and is then closed, for
//    shell scripts (a pipe or FIFO that the script reads).
inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";
inline constexpr const char* kReadyFdVariable = "VELORIN_READY_FD";

// Sends the readiness message on each channel named, once per process, and unsets the variables
// so that children do not repeat it. Failures are ignored: readiness is advisory.
// joinServiceLoop() calls it once the loop is about to serve; a program that serves on a loop of
// its own calls it when it serves.
VELORIN_API void notifyReady();

}  // namespace velorin

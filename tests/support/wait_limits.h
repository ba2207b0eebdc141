// How long a test waits for what another party must do before it fails, naming what did not
// happen. Each is far above what the step takes on a loaded two-core machine, with room for a
// process under memcheck, and below the test runner's own limit per test (120 s), so that a
// failure says what broke instead of ending as a silent timeout.
#pragma once

#include <chrono>

namespace velorin {

// A reply, a frame or the end of a stream from a peer in this process or a daemon beside it.
inline constexpr std::chrono::milliseconds kPeerWaitLimit{5000};
// The next step of a process the test talks to, such as the tool under memcheck.
inline constexpr std::chrono::seconds kStepGuard{20};
// A started daemon or service saying it is ready; memcheck makes starting slow.
inline constexpr std::chrono::seconds kReadyGuard{20};
// The end of a child process: one that was signalled, or a client whose body makes a few calls.
inline constexpr std::chrono::seconds kProcessEndLimit{20};
// A turn that a process passes to another between steps of its own.
inline constexpr std::chrono::seconds kHandoffLimit{20};
// A command run to its end with its output captured.
inline constexpr std::chrono::seconds kCommandLimit{60};
// A client child ends itself after this long, should its parent never reap it.
inline constexpr std::chrono::seconds kOrphanGuard{90};

}  // namespace velorin

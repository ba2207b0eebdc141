// The codes of velorin-e2e-listeners, a service that keeps its callers' listeners and calls
// them back. Every request starts with kListenersToken; each call to a listener with
// kListenerToken.
#pragma once

#include <cstdint>

namespace velorin::e2e {

inline constexpr const char* kListenersToken = "velorin.test.IListeners";
inline constexpr const char* kListenerToken = "velorin.test.IListener";

enum ListenersCode : uint32_t {
    // object LISTENER -> nothing. Keeps LISTENER until its process or connection ends.
    kAddListener = 1,
    // int32 VALUE -> int32 ANSWERED. Calls each listener (kOnValue) with VALUE; ANSWERED counts
    // those whose answer was kOk.
    kNotifyListeners = 2,
    // int32 COUNT, int32 MILLISECONDS -> nothing. Waits until exactly COUNT listeners are kept:
    // kOk, or kTimedOut past MILLISECONDS.
    kAwaitListenerCount = 3,
    // object OBJECT, int32 CODE -> the reply of OBJECT. Calls OBJECT with CODE and an empty
    // request, and answers with its status and reply.
    kRelayCall = 4,
    // object OBJECT, int32 COUNT -> int32 WRITTEN, int32 STATUS. Writes OBJECT into COUNT
    // parcels at once (at most kMaxWrittenReferences), each holding its connection until the
    // call ends: WRITTEN of them before the first failure, and that failure (kOk when none).
    kWriteReferences = 5,
    // object LISTENER, int32 VALUE, int32 MILLISECONDS -> nothing. Calls LISTENER (kOnValue)
    // with VALUE within MILLISECONDS (1 or more), and answers with that call's status.
    kCallWithin = 6,
    // nothing -> nothing. Lets go of every listener kept.
    kRemoveListeners = 7,
};

inline constexpr int32_t kMaxWrittenReferences = 1024;

// The one code of a listener: int32 VALUE -> nothing.
inline constexpr uint32_t kOnValue = 1;

}  // namespace velorin::e2e

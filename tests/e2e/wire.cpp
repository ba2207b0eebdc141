#include "wire.h"

namespace velorin::e2e {

size_t settledDescriptors(pid_t pid, size_t expected, WireConnection& probe) {
    // A process learns of a peer's end from its event loop only, and that has no signal a test
    // can wait on. A round trip on another connection is answered after the events that were ready
    // before it, so a count taken after one sees them; a bounded number of round trips covers ends
    // that reach the process later (a peer process that is still being torn down).
    constexpr int kMaxRoundTrips = 1000;
    size_t count = 0;
    for (int trip = 0; trip < kMaxRoundTrips; ++trip) {
        if (probe.tokenQuery() != kOk) {
            return footprintOf(pid).descriptors;
        }
        count = footprintOf(pid).descriptors;
        if (count == expected) {
            break;
        }
    }
    return count;
}

Footprint settledFootprint(pid_t pid, WireConnection& probe) {
    // Its reply comes after the process has finished the work of earlier events, such as closing
    // its copies of descriptors it has just sent.
    (void)probe.tokenQuery();
    return footprintOf(pid);
}

}  // namespace velorin::e2e

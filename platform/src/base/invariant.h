// VELORIN_ASSERT: the one check of this code's own invariants.
#pragma once

// Stops the process with the condition and its place on stderr when `condition` is false, in
// every build. Only for what this code itself guarantees: what a peer, a caller or a user
// controls gives a status instead (velorin/status.h).
#define VELORIN_ASSERT(condition)                                       \
    do {                                                                \
        if (!(condition)) [[unlikely]] {                                \
            ::velorin::assertionFailed(#condition, __FILE__, __LINE__); \
        }                                                               \
    } while (false)

namespace velorin {

[[noreturn]] void assertionFailed(const char* condition, const char* file, int line);

}  // namespace velorin

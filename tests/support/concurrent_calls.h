// Two holders of one object calling it at once, for the tests of passed references.
#pragma once

#include <cstdint>

#include "velorin/ipc.h"

namespace velorin::testing {

// Calls `first` and `second` at once, `calls` times each from a thread of its own, with a
// request of `token` and a distinct int32 each, with `code`, which answers with that int32.
// The number of calls that failed or got another call's answer.
int wrongRepliesOfTwoHolders(const sp<IBinder>& first, const sp<IBinder>& second, uint32_t code,
                             const String16& token, int32_t calls);

}  // namespace velorin::testing

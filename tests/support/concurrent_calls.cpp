/*
 * Sends the same series of calls through two binders at once, one on a new thread and one on the
 * caller's, and adds up the wrong replies. Each thread writes only its own counter, and the join
 * comes before the sum, so no lock is needed.
 */
#include "concurrent_calls.h"

#include <thread>

namespace velorin::testing {
namespace {

int wrongReplies(const sp<IBinder>& holder, uint32_t code, const String16& token, int32_t base,
                 int32_t calls) {
    int wrong = 0;
    for (int32_t i = 0; i < calls; ++i) {
        Parcel data;
        data.writeInterfaceToken(token);
        data.writeInt32(base + i);
        Parcel reply;
        if (holder->invoke(code, data, &reply, 0) != kOk || reply.readInt32() != base + i) {
            ++wrong;
        }
    }
    return wrong;
}

}  // namespace

int wrongRepliesOfTwoHolders(const sp<IBinder>& first, const sp<IBinder>& second, uint32_t code,
                             const String16& token, int32_t calls) {
    // The ranges stay apart while calls is at most 1'000'000; past that a swapped reply could pass
    // as right.
    constexpr int32_t kSecondBase = 1'000'000;  // far from the first holder's values
    int wrongSecond = 0;
    std::thread other([&] { wrongSecond = wrongReplies(second, code, token, kSecondBase, calls); });
    const int wrongFirst = wrongReplies(first, code, token, 0, calls);
    other.join();
    return wrongFirst + wrongSecond;
}

}  // namespace velorin::testing

/*
 * Counts descriptors by listing the process's own entries in /proc, and drains a frame reader
 * while matching its replies against a queue of expected codes.
 */
#include "fuzz_support.h"

#include <dirent.h>

namespace velorin::fuzz {

size_t countOpenDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    VELORIN_ASSERT(directory != nullptr);
    size_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(directory);
    return count;  // the directory's own descriptor is counted on every call alike
}

void takeRepliesInOrder(transport::FrameReader& reader, std::deque<uint32_t>& expected,
                        const std::function<bool(const transport::Frame&)>& inspect) {
    transport::Frame frame;
    status_t status = kOk;
    while ((status = reader.next(&frame)) == kOk) {
        if (frame.header.kind == static_cast<uint16_t>(transport::FrameKind::kRelease)) {
            continue;  // the service lets go of objects the caller passed it
        }
        VELORIN_ASSERT(frame.header.kind == static_cast<uint16_t>(transport::FrameKind::kReply));
        if (inspect && !inspect(frame)) {
            // A reply that inspect turns down leaves the queue as it was.
            continue;
        }
        VELORIN_ASSERT(!expected.empty());
        VELORIN_ASSERT(frame.header.code == expected.front());
        expected.pop_front();
    }
    // The loop may end only because no whole frame is left; another status means that the peer
    // sent a malformed stream.
    VELORIN_ASSERT(status == kWouldBlock);
}

}  // namespace velorin::fuzz

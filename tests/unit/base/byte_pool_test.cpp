/*
 * Exercises a pool of byte buffers kept per thread: giveBytes hands a buffer over, and takeBytes
 * hands one back with at least the room asked for, or a vector without room. What is kept outlives
 * a test on its thread, so each test empties the pool before it gives anything. Buffers are told
 * apart by address or capacity.
 */
#include "base/byte_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace velorin::base {
namespace {

std::vector<uint8_t> withRoom(size_t bytes) {
    std::vector<uint8_t> buffer;
    buffer.reserve(bytes);
    return buffer;
}

// Whatever an earlier test of this thread kept is taken out first.
void emptyPool() {
    // A request for zero bytes fits whatever is kept, so this drains buffers of every size; a
    // vector without room means none is left.
    while (takeBytes(0).capacity() > 0) {
    }
}

TEST(BytePoolTest, KeepsOnlyBuffersWithinItsBounds) {
    struct Case {
        const char* name;
        size_t room;
        bool kept;
    };
    const Case cases[] = {
        {"below the smallest kept", kMinPooledBytes - 1, false},
        {"the smallest kept", kMinPooledBytes, true},
        {"at the high-water mark", kMaxPooledBytes, true},
        {"past the high-water mark", kMaxPooledBytes + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emptyPool();
        std::vector<uint8_t> given = withRoom(c.room);
        // The address is read before the move, since the moved vector gives up its storage;
        // finding it again proves the same allocation came back.
        const uint8_t* room = given.data();
        giveBytes(std::move(given));
        const std::vector<uint8_t> taken = takeBytes(c.room);
        EXPECT_EQ(taken.data() == room && room != nullptr, c.kept);
    }
}

TEST(BytePoolTest, KeepsAFewOfTheLargestAndGivesTheSmallestThatFits) {
    emptyPool();
    // With a bound of two the rooms are 2 and 3 times the minimum: the largest pushes out 2, then
    // 3 is taken, then the largest, then nothing.
    for (size_t i = 0; i < kPooledBuffersPerThread; ++i) {
        giveBytes(withRoom(kMinPooledBytes * (i + 2)));
    }
    // One more, larger than all: the smallest goes.
    std::vector<uint8_t> largest = withRoom(kMaxPooledBytes);
    const uint8_t* largestRoom = largest.data();
    giveBytes(std::move(largest));
    EXPECT_EQ(takeBytes(kMinPooledBytes * 2).capacity(), kMinPooledBytes * 3)
        << "the smallest that fits, once the smallest of all was let go";
    EXPECT_EQ(takeBytes(kMinPooledBytes).data(), largestRoom);
    EXPECT_EQ(takeBytes(kMinPooledBytes).capacity(), 0u) << "more were kept than the bound";
}

TEST(BytePoolTest, EachThreadKeepsItsOwn) {
    emptyPool();
    giveBytes(withRoom(kMinPooledBytes));
    std::thread other([] { EXPECT_EQ(takeBytes(kMinPooledBytes).capacity(), 0u); });
    other.join();
    EXPECT_EQ(takeBytes(kMinPooledBytes).capacity(), kMinPooledBytes);
}

TEST(BytePoolTest, NothingFitsMoreThanItsRoom) {
    emptyPool();
    giveBytes(withRoom(kMinPooledBytes));
    EXPECT_EQ(takeBytes(kMinPooledBytes + 1).capacity(), 0u);
    EXPECT_EQ(takeBytes(kMinPooledBytes).capacity(), kMinPooledBytes);
}

}  // namespace
}  // namespace velorin::base

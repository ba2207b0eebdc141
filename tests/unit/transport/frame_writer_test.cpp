/*
 * Drives FrameWriter over a real socket pair and reads the result back with a FrameReader. Frames
 * are queued with enqueue, flush moves them to the sending socket, and the fixture's helpers
 * collect what arrives on the other end. Everything happens on one thread, so neither end may
 * block: a full socket has to come back as kWouldBlock and be relieved by reading. The tests cover
 * order, descriptor ownership, the queue limit, partial writes and a peer that has gone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "transport/frame_io.h"
#include "transport/socket.h"
#include "transport_test_util.h"

namespace velorin::transport {
namespace {

using testing::makePipe;
using testing::patternBytes;
using testing::Pipe;
using testing::samePipe;
using testing::transactionHeader;

// The header counts towards the queued bytes, so the limits below are worked out from header plus
// payload.
constexpr size_t kHeaderBytes = sizeof(FrameHeader);

class FrameWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(makeSocketPair(&sender_, &receiver_), kOk);
        // The pair starts out blocking. A blocking sender would stall flush on a full socket, with
        // no other thread to drain it.
        ASSERT_EQ(setNonBlocking(sender_.get(), true), kOk);
    }

    // Reads every frame that is there now, without waiting.
    void readAvailable(std::vector<Frame>* frames) {
        // Without this, fill would wait for more bytes once the socket is drained, instead of
        // ending the loop.
        ASSERT_EQ(setNonBlocking(receiver_.get(), true), kOk);
        for (;;) {
            Frame frame;
            // One fill can bring in several frames, so the reader is emptied before the socket is
            // read again. kWouldBlock from next means that no whole frame is buffered; from fill
            // it means that the socket has nothing more.
            status_t status = reader_.next(&frame);
            if (status == kWouldBlock) {
                status = reader_.fill(receiver_.get());
                if (status == kWouldBlock) {
                    return;
                }
                ASSERT_EQ(status, kOk);
                continue;
            }
            ASSERT_EQ(status, kOk);
            frames->push_back(std::move(frame));
        }
    }

    // Flushes the writer and reads alongside until everything it held has arrived.
    void flushAndReadAll(FrameWriter& writer, std::vector<Frame>* frames) {
        // kWouldBlock is expected here: the socket is full, and reading makes room for the next
        // flush.
        while (!writer.empty()) {
            const status_t status = writer.flush(sender_.get());
            ASSERT_TRUE(status == kOk || status == kWouldBlock) << statusName(status);
            readAvailable(frames);
        }
        // Covers a writer that was already empty on entry, whose frames are still in the socket.
        readAvailable(frames);
    }

    UniqueFd sender_;
    UniqueFd receiver_;
    // Kept across calls of readAvailable, because a frame sent in parts may be only half read when
    // one call returns.
    FrameReader reader_;
};

TEST_F(FrameWriterTest, DeliversFramesInOrderWithTheirDescriptors) {
    constexpr uint32_t kFrames = 10;
    // Frames with none, one and several descriptors are mixed, so that a descriptor handed to a
    // neighbouring frame would show up as a wrong count.
    constexpr size_t kDescriptors[kFrames] = {0, 0, 1, 2, 0, 0, 0, 3, 0, 1};
    std::vector<std::vector<Pipe>> pipes(kFrames);
    FrameWriter writer;
    // The count includes the directory entries and the descriptor used for listing, so only
    // differences between two counts mean anything.
    const size_t openBefore = testing::openDescriptorCount();
    size_t duplicates = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
        std::vector<UniqueFd> descriptors;
        for (size_t d = 0; d < kDescriptors[i]; ++d) {
            pipes[i].push_back(makePipe());
            // The writer takes ownership of a duplicate, while the test keeps both ends of the
            // pipe for the comparison at the end.
            descriptors.emplace_back(::dup(pipes[i].back().writeEnd.get()));
            ++duplicates;
        }
        // The size and descriptor count in this header stay 0; what arrives is decided by the
        // payload and descriptors passed beside it. Payloads grow from 0 to 90 bytes, so the first
        // frame is a bare header.
        ASSERT_EQ(writer.enqueue(transactionHeader(i), patternBytes(i * 10, 2),
                                 std::move(descriptors), 1u << 20),
                  kOk);
    }
    // Each passed descriptor accounts for three open ones: two pipe ends and the duplicate. The
    // table adds up to 7, so 21 more are open now and 14 after the flush.
    EXPECT_EQ(testing::openDescriptorCount(), openBefore + 3 * duplicates);
    EXPECT_EQ(writer.flush(sender_.get()), kOk);
    EXPECT_TRUE(writer.empty());
    EXPECT_EQ(writer.queuedBytes(), 0u);
    // The writer's copies are closed once sent; the receiver's are still in flight.
    EXPECT_EQ(testing::openDescriptorCount(), openBefore + 2 * duplicates);

    std::vector<Frame> frames;
    readAvailable(&frames);
    ASSERT_EQ(frames.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].header.code, i);
        EXPECT_EQ(frames[i].payload, patternBytes(i * 10, 2));
        ASSERT_EQ(frames[i].descriptors.size(), kDescriptors[i]);
        for (size_t d = 0; d < kDescriptors[i]; ++d) {
            // A received descriptor has a number of its own, so identity is shown by sending a
            // byte through it to the read end that was kept.
            EXPECT_TRUE(samePipe(frames[i].descriptors[d].get(), pipes[i][d].readEnd.get()));
        }
    }
}

TEST_F(FrameWriterTest, EnqueueChecksItsLimits) {
    const std::vector<uint8_t> payload(100);
    const size_t frame = kHeaderBytes + payload.size();
    struct Case {
        const char* name;
        size_t queuedFrames;
        // The limit belongs to the call, not to the writer. That is how three frames queued under
        // SIZE_MAX can already exceed the limit of the next call.
        size_t limit;
        status_t expected;
    };
    const Case cases[] = {
        {"fills the limit exactly", 0, frame, kOk},
        {"one byte short", 0, frame - 1, kLimitExceeded},
        {"fills the limit after others", 3, 4 * frame, kOk},
        {"passes the limit after others", 3, 4 * frame - 1, kLimitExceeded},
        {"limit below what is queued", 3, frame, kLimitExceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameWriter writer;
        for (size_t i = 0; i < c.queuedFrames; ++i) {
            ASSERT_EQ(writer.enqueue(transactionHeader(1), payload, {}, SIZE_MAX), kOk);
        }
        EXPECT_EQ(writer.enqueue(transactionHeader(2), payload, {}, c.limit), c.expected);
        // A refused frame must leave the queue as it was: with three queued and a limit of 4 *
        // frame - 1, the total stays at 3 * frame.
        const size_t frames = c.queuedFrames + (c.expected == kOk ? 1 : 0);
        EXPECT_EQ(writer.queuedBytes(), frames * frame);
    }

    FrameWriter writer;
    const std::vector<uint8_t> tooLarge(kMaxPayloadBytes + 1);
    // With SIZE_MAX as the queue limit, only the bound on a single payload can refuse this frame.
    EXPECT_EQ(writer.enqueue(transactionHeader(1), tooLarge, {}, SIZE_MAX), kTooLarge);
    std::vector<UniqueFd> invalid;
    // A default UniqueFd holds no descriptor, which enqueue must reject before it queues anything.
    invalid.emplace_back();
    EXPECT_EQ(writer.enqueue(transactionHeader(1), {}, std::move(invalid), SIZE_MAX), kBadValue);
    EXPECT_TRUE(writer.empty());
}

TEST_F(FrameWriterTest, PeerThatDoesNotReadBlocksThenHitsTheLimit) {
    constexpr size_t kLimit = 1u << 20;
    const std::vector<uint8_t> payload = patternBytes(60u << 10, 5);
    FrameWriter writer;
    uint32_t enqueued = 0;
    status_t flushed = kOk;
    // Nobody reads, so the loop ends when the socket is full. A flush that returns kOk has emptied
    // the queue, so the limit cannot be reached in this phase.
    while (flushed == kOk) {
        ASSERT_EQ(writer.enqueue(transactionHeader(enqueued), payload, {}, kLimit), kOk);
        ++enqueued;
        flushed = writer.flush(sender_.get());
    }
    ASSERT_EQ(flushed, kWouldBlock);
    EXPECT_FALSE(writer.empty());

    status_t status = kOk;
    // Only accepted frames are counted, so their codes run from 0 to enqueued - 1 without gaps.
    // With 61440 payload bytes each, at most 17 frames fit in the 1048576 allowed.
    while ((status = writer.enqueue(transactionHeader(enqueued), payload, {}, kLimit)) == kOk) {
        ++enqueued;
    }
    EXPECT_EQ(status, kLimitExceeded);
    EXPECT_LE(writer.queuedBytes(), kLimit);
    // The refusal must not come early: one more frame would really have passed the limit.
    EXPECT_GT(writer.queuedBytes() + kHeaderBytes + payload.size(), kLimit);

    // Once the peer reads, everything arrives whole and in order, partial writes included.
    std::vector<Frame> frames;
    flushAndReadAll(writer, &frames);
    ASSERT_EQ(frames.size(), enqueued);
    for (uint32_t i = 0; i < enqueued; ++i) {
        EXPECT_EQ(frames[i].header.code, i);
        EXPECT_TRUE(frames[i].payload == payload) << i;
    }
}

// Both frames' descriptors go with the first write, ahead of the second frame's bytes, which the
// reader accepts: a frame's descriptors arrive no later than its first byte.
TEST_F(FrameWriterTest, DescriptorsGoWithTheFirstPartOfTheFramesSentInParts) {
    const Pipe first = makePipe();
    const Pipe second = makePipe();
    const std::vector<uint8_t> payload = patternBytes(1u << 20, 8);
    FrameWriter writer;
    for (const Pipe* pipe : {&first, &second}) {
        std::vector<UniqueFd> descriptors;
        descriptors.emplace_back(::dup(pipe->writeEnd.get()));
        ASSERT_EQ(writer.enqueue(transactionHeader(pipe == &first ? 1 : 2), payload,
                                 std::move(descriptors), SIZE_MAX),
                  kOk);
    }
    // Counted after the duplicates were queued, so a drop of two can only be those the writer
    // held. Descriptors in flight are not in the process's table.
    const size_t openBefore = testing::openDescriptorCount();
    ASSERT_EQ(writer.flush(sender_.get()), kWouldBlock);
    EXPECT_EQ(testing::openDescriptorCount(), openBefore - 2) << "sent descriptors are released";

    std::vector<Frame> frames;
    flushAndReadAll(writer, &frames);
    ASSERT_EQ(frames.size(), 2u);
    const Pipe* pipes[] = {&first, &second};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(frames[i].payload == payload);
        ASSERT_EQ(frames[i].descriptors.size(), 1u);
        // Both descriptors travelled together, so this checks that the reader gave each one to its
        // own frame.
        EXPECT_TRUE(samePipe(frames[i].descriptors[0].get(), pipes[i]->readEnd.get()));
    }
}

// Frames that each carry as many descriptors as a frame may, sent in many parts: a write brings
// no more descriptors while those of an earlier one wait for their frames, so the reader never
// holds more than it accepts.
TEST_F(FrameWriterTest, DescriptorsAheadOfTheirFramesStayWithinWhatTheReaderHolds) {
    constexpr uint32_t kFrames = 4;
    const Pipe pipe = makePipe();
    const std::vector<uint8_t> payload = patternBytes(1u << 20, 6);
    FrameWriter writer;
    for (uint32_t i = 0; i < kFrames; ++i) {
        std::vector<UniqueFd> descriptors;
        for (size_t d = 0; d < kMaxDescriptorsPerFrame; ++d) {
            // All duplicates name one pipe, so the checks below show the number of descriptors and
            // that they work, not their order.
            descriptors.emplace_back(::dup(pipe.writeEnd.get()));
        }
        ASSERT_EQ(writer.enqueue(transactionHeader(i), payload, std::move(descriptors), SIZE_MAX),
                  kOk);
    }
    std::vector<Frame> frames;
    flushAndReadAll(writer, &frames);
    ASSERT_EQ(frames.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(frames[i].header.code, i);
        EXPECT_TRUE(frames[i].payload == payload) << i;
        ASSERT_EQ(frames[i].descriptors.size(), kMaxDescriptorsPerFrame) << i;
        EXPECT_TRUE(samePipe(frames[i].descriptors.back().get(), pipe.readEnd.get())) << i;
    }
}

TEST_F(FrameWriterTest, PeerGoneIsDeadObject) {
    // Writing to a closed peer raises SIGPIPE by default, which would end the test process; the
    // send has to report a status instead.
    receiver_.reset();
    FrameWriter writer;
    ASSERT_EQ(writer.enqueue(transactionHeader(1), patternBytes(10, 1), {}, SIZE_MAX), kOk);
    EXPECT_EQ(writer.flush(sender_.get()), kDeadObject);
    // Sending directly, without a queue, must report the same status.
    EXPECT_EQ(sendFrame(sender_.get(), transactionHeader(1), patternBytes(10, 1), {}), kDeadObject);
}

}  // namespace
}  // namespace velorin::transport

/*
 * Sends frames of header, payload and descriptors over a socket pair and checks what a FrameReader
 * makes of them. Frames go in through sendFrame(), a FrameWriter or raw writes. They come out
 * either through receiveFrame(), which waits for a whole frame, or through fill(), which takes
 * bytes from the socket, followed by next(), which cuts frames from those bytes and answers
 * kWouldBlock when it needs more. The reader keeps unfinished bytes and descriptors between calls,
 * so one stream has to stay with one reader. Pipes serve as the descriptors sent, because a
 * received copy can be matched with the end that was kept.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport/frame_io.h"
#include "transport/socket.h"
#include "transport_test_util.h"

namespace velorin::transport {
namespace {

using testing::frameBytes;
using testing::makePipe;
using testing::patternBytes;
using testing::Pipe;
using testing::samePipe;
using testing::sendRaw;
using testing::transactionHeader;

class FrameReaderTest : public ::testing::Test {
  protected:
    // Tests that expect fill() to answer kWouldBlock make the receiver non-blocking themselves
    // before they read.
    void SetUp() override { ASSERT_EQ(makeSocketPair(&sender_, &receiver_), kOk); }

    UniqueFd sender_;
    UniqueFd receiver_;
};

std::vector<Pipe> makePipes(size_t count) {
    std::vector<Pipe> pipes;
    for (size_t i = 0; i < count; ++i) {
        pipes.push_back(makePipe());
    }
    return pipes;
}

// The numbers are only borrowed: the pipes still own them and must stay open until the frame has
// been sent.
std::vector<int> writeEnds(const std::vector<Pipe>& pipes) {
    std::vector<int> fds;
    for (const Pipe& pipe : pipes) {
        fds.push_back(pipe.writeEnd.get());
    }
    return fds;
}

// A descriptor gets a new number on its way through the socket, so numbers cannot be compared.
// Each received write end is matched with the read end of the pipe at the same position, which
// checks the order too. The size check comes first because the loop indexes both vectors.
void expectSamePipes(const Frame& frame, const std::vector<Pipe>& pipes) {
    ASSERT_EQ(frame.descriptors.size(), pipes.size());
    for (size_t i = 0; i < pipes.size(); ++i) {
        EXPECT_TRUE(testing::isCloseOnExec(frame.descriptors[i].get()));
        EXPECT_TRUE(samePipe(frame.descriptors[i].get(), pipes[i].readEnd.get())) << i;
    }
}

TEST_F(FrameReaderTest, RoundTripKeepsHeaderPayloadAndDescriptors) {
    struct Case {
        const char* name;
        size_t payloadBytes;
        size_t descriptors;
    };
    const Case cases[] = {
        {"empty", 0, 0},
        {"payload only", 1000, 0},
        {"one descriptor", 0, 1},
        {"payload and descriptors", 333, 3},
        {"most descriptors", 8, kMaxDescriptorsPerFrame},
    };
    // One reader serves all the cases, so bytes or descriptors left over from one would spoil the
    // next.
    FrameReader reader;
    uint32_t code = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Pipe> pipes = makePipes(c.descriptors);
        const std::vector<uint8_t> payload = patternBytes(c.payloadBytes, 7);
        FrameHeader header = transactionHeader(++code);
        // Each field gets a value of its own, so that one that was dropped or reset on the way
        // would show.
        header.kind = static_cast<uint16_t>(FrameKind::kReply);
        header.flags = 0x11;
        header.status = kBadType;
        header.payloadSize = 12345;  // the sizes sent are those of the payload and descriptors
        header.descriptorCount = 99;
        ASSERT_EQ(sendFrame(sender_.get(), header, payload, writeEnds(pipes)), kOk);

        Frame frame;
        ASSERT_EQ(reader.receiveFrame(receiver_.get(), &frame), kOk);
        EXPECT_EQ(frame.header.magic, kFrameMagic);
        EXPECT_EQ(frame.header.kind, static_cast<uint16_t>(FrameKind::kReply));
        EXPECT_EQ(frame.header.code, code);
        EXPECT_EQ(frame.header.flags, 0x11u);
        EXPECT_EQ(frame.header.status, kBadType);
        EXPECT_EQ(frame.header.payloadSize, c.payloadBytes);
        EXPECT_EQ(frame.header.descriptorCount, c.descriptors);
        EXPECT_EQ(frame.payload, payload);
        expectSamePipes(frame, pipes);
        // Zero means that the reader took exactly one frame's bytes, with none missing and none
        // left behind.
        EXPECT_EQ(reader.bufferedBytes(), 0u);
    }
}

TEST_F(FrameReaderTest, SendFrameRefusesFramesOverTheLimitsAndSendsNothing) {
    // One byte past the limit, the smallest payload that has to be refused.
    const std::vector<uint8_t> tooLarge(kMaxPayloadBytes + 1);
    // The same open descriptor is repeated, so each entry is valid and only their number can be
    // the reason for the refusal.
    const std::vector<int> tooMany(kMaxDescriptorsPerFrame + 1, sender_.get());
    FrameHeader offer = transactionHeader(1);
    offer.kind = static_cast<uint16_t>(FrameKind::kConnectionOffer);
    FrameHeader unknownKind = transactionHeader(1);
    unknownKind.kind = 9;
    struct Case {
        const char* name;
        FrameHeader header;
        std::span<const uint8_t> payload;
        std::span<const int> descriptors;
        status_t expected;
    };
    const Case cases[] = {
        {"payload past the limit", transactionHeader(1), tooLarge, {}, kTooLarge},
        {"descriptors past the limit", transactionHeader(1), {}, tooMany, kTooLarge},
        {"offer without its descriptor", offer, {}, {}, kBadValue},
        {"unknown kind", unknownKind, {}, {}, kBadValue},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sendFrame(sender_.get(), c.header, c.payload, c.descriptors), c.expected)
            << c.name;
    }
    // An empty non-blocking socket answers kWouldBlock. Had any refused frame left even its header
    // behind, fill() would have found bytes.
    ASSERT_EQ(setNonBlocking(receiver_.get(), true), kOk);
    FrameReader reader;
    EXPECT_EQ(reader.fill(receiver_.get()), kWouldBlock);
}

TEST_F(FrameReaderTest, LargePayloadCrossesTheSocketInParts) {
    struct Case {
        size_t size;
        bool nonBlockingSender;  // sendFrame then writes in parts, waiting in between
    };
    for (const Case c : {Case{size_t{4} << 20, false}, Case{kMaxPayloadBytes, true}}) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(setNonBlocking(sender_.get(), c.nonBlockingSender), kOk);
        const size_t size = c.size;
        const std::vector<uint8_t> payload = patternBytes(size, 3);
        const Pipe pipe = makePipe();
        const int descriptor = pipe.writeEnd.get();
        status_t sent = kUnknownError;
        // The payload can exceed what the socket buffers, and then the sender waits for the
        // reader. Sending and receiving on one thread could wait forever, so the send has its own.
        std::thread writer([&] {
            sent = sendFrame(sender_.get(), transactionHeader(5), payload, {&descriptor, 1});
        });
        Frame frame;
        FrameReader reader;
        // The status is kept and checked only after the join: an ASSERT that returned while the
        // thread was still joinable would end the whole program.
        const status_t received = reader.receiveFrame(receiver_.get(), &frame);
        writer.join();
        EXPECT_EQ(sent, kOk);
        ASSERT_EQ(received, kOk);
        EXPECT_TRUE(frame.payload == payload);
        ASSERT_EQ(frame.descriptors.size(), 1u);
        EXPECT_TRUE(samePipe(frame.descriptors[0].get(), pipe.readEnd.get()));

        // The descriptor went with the first part only: the next frame gets its own.
        const Pipe next = makePipe();
        const int nextDescriptor = next.writeEnd.get();
        ASSERT_EQ(sendFrame(sender_.get(), transactionHeader(6), {}, {&nextDescriptor, 1}), kOk);
        ASSERT_EQ(reader.receiveFrame(receiver_.get(), &frame), kOk);
        ASSERT_EQ(frame.descriptors.size(), 1u);
        EXPECT_TRUE(samePipe(frame.descriptors[0].get(), next.readEnd.get()));
    }
}

TEST_F(FrameReaderTest, OneReadTakesManySmallFrames) {
    constexpr uint32_t kFrames = 200;
    for (uint32_t i = 0; i < kFrames; ++i) {
        // Sizes run from 0 to 15 and start over, so frame 17 carries 1 byte. Empty frames thus sit
        // between full ones, and an error of one byte in cutting would shift all that follow.
        const std::vector<uint8_t> payload = patternBytes(i % 16, static_cast<uint8_t>(i));
        ASSERT_EQ(sendFrame(sender_.get(), transactionHeader(i), payload, {}), kOk);
    }
    ASSERT_EQ(setNonBlocking(receiver_.get(), true), kOk);
    FrameReader reader;
    // The single fill() must take all 200 frames, because the loop below calls only next().
    ASSERT_EQ(reader.fill(receiver_.get()), kOk);
    Frame frame;
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(reader.next(&frame), kOk) << i;
        EXPECT_EQ(frame.header.code, i);
        EXPECT_EQ(frame.payload, patternBytes(i % 16, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(reader.next(&frame), kWouldBlock);
    // The reader's buffer is used up, and this shows that the socket holds nothing more either.
    EXPECT_EQ(reader.fill(receiver_.get()), kWouldBlock);
}

TEST_F(FrameReaderTest, DescriptorsGoToTheFramesThatCarriedThem) {
    constexpr uint32_t kFrames = 60;
    std::vector<std::vector<Pipe>> pipes;
    for (uint32_t i = 0; i < kFrames; ++i) {
        // Frames carry 0, 1 or 2 descriptors in turn, 60 in all, so giving one to the wrong frame
        // would show in the counts or in the pipes.
        pipes.push_back(makePipes(i % 3));
        const std::vector<uint8_t> payload = patternBytes(i, 1);
        ASSERT_EQ(sendFrame(sender_.get(), transactionHeader(i), payload, writeEnds(pipes[i])),
                  kOk);
    }
    ASSERT_EQ(setNonBlocking(receiver_.get(), true), kOk);
    FrameReader reader;
    Frame frame;
    for (uint32_t i = 0; i < kFrames; ++i) {
        status_t status = kWouldBlock;
        // A read may bring several frames or only part of one, so the socket is read only when the
        // buffer has no whole frame. All frames were sent beforehand, so a fill() that finds
        // nothing is a failure and not a reason to wait.
        while ((status = reader.next(&frame)) == kWouldBlock) {
            ASSERT_EQ(reader.fill(receiver_.get()), kOk);
        }
        ASSERT_EQ(status, kOk);
        EXPECT_EQ(frame.header.code, i);
        expectSamePipes(frame, pipes[i]);
    }
}

TEST_F(FrameReaderTest, FramesFedByteByByteCompleteOnTheirLastByte) {
    const Pipe pipe = makePipe();
    // The first header declares one descriptor and the second none, so the descriptor sent with
    // the very first byte has to wait for the first frame and must not reach the second.
    const std::vector<uint8_t> first = frameBytes(transactionHeader(1, 10, 1), patternBytes(10, 4));
    const std::vector<uint8_t> second = frameBytes(transactionHeader(2, 5, 0), patternBytes(5, 9));
    std::vector<uint8_t> stream = first;
    stream.insert(stream.end(), second.begin(), second.end());

    ASSERT_EQ(setNonBlocking(receiver_.get(), true), kOk);
    FrameReader reader;
    Frame frame;
    std::vector<uint32_t> completed;
    for (size_t i = 0; i < stream.size(); ++i) {
        const int descriptor = pipe.writeEnd.get();
        sendRaw(sender_.get(), {&stream[i], 1},
                i == 0 ? std::span<const int>(&descriptor, 1) : std::span<const int>());
        ASSERT_EQ(reader.fill(receiver_.get()), kOk) << i;
        const status_t status = reader.next(&frame);
        // The index counts from 0. With a header of H bytes, the first frame ends at index H + 9
        // and the second at 2H + 14; after every other byte next() must ask for more.
        if (i + 1 == first.size() || i + 1 == stream.size()) {
            ASSERT_EQ(status, kOk) << i;
            completed.push_back(frame.header.code);
            if (frame.header.code == 1) {
                EXPECT_EQ(frame.payload, patternBytes(10, 4));
                ASSERT_EQ(frame.descriptors.size(), 1u);
                EXPECT_TRUE(samePipe(frame.descriptors[0].get(), pipe.readEnd.get()));
            } else {
                EXPECT_EQ(frame.payload, patternBytes(5, 9));
                EXPECT_TRUE(frame.descriptors.empty());
            }
        } else {
            ASSERT_EQ(status, kWouldBlock) << i;
        }
    }
    EXPECT_EQ(completed, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(reader.bufferedBytes(), 0u);
}

TEST(FrameReaderEndTest, PeerClosingIsDeadObjectWhereverTheStreamStops) {
    const std::vector<uint8_t> frame = frameBytes(transactionHeader(1, 100), patternBytes(100, 2));
    struct Case {
        const char* name;
        size_t bytesSent;
        int wholeFrames;
    };
    // The first three cases stop before a frame is complete, so nothing may be delivered. In the
    // last one the frame must come out before the end of the stream is reported.
    const Case cases[] = {
        {"before any byte", 0, 0},
        {"inside a header", 10, 0},
        {"inside a payload", sizeof(FrameHeader) + 50, 0},
        {"after a whole frame", frame.size(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd sender;
        UniqueFd receiver;
        ASSERT_EQ(makeSocketPair(&sender, &receiver), kOk);
        if (c.bytesSent > 0) {
            sendRaw(sender.get(), {frame.data(), c.bytesSent}, {});
        }
        // Closing the sender does not discard bytes already queued: the receiver reads them first
        // and only then meets the end of the stream.
        sender.reset();
        FrameReader reader;
        Frame received;
        for (int i = 0; i < c.wholeFrames; ++i) {
            ASSERT_EQ(reader.receiveFrame(receiver.get(), &received), kOk);
        }
        EXPECT_EQ(reader.receiveFrame(receiver.get(), &received), kDeadObject);
    }
}

// Input that no well-behaved peer sends: the reader refuses it, and every descriptor that came
// with it is closed once the reader is gone.
TEST(FrameReaderMalformedTest, RefusesBrokenStreamsWithoutLeakingDescriptors) {
    struct Piece {
        std::vector<uint8_t> bytes;
        // How many descriptors really travel with the bytes, whatever number the header in them
        // declares.
        size_t descriptors;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        status_t expected;
    };
    FrameHeader badMagic = transactionHeader(1);
    badMagic.magic = 0x1234;
    // The payload size is right for an offer, so the missing descriptor is all that is wrong with
    // it.
    FrameHeader offer = transactionHeader(1, kConnectionOfferBytes, 0);
    offer.kind = static_cast<uint16_t>(FrameKind::kConnectionOffer);
    const std::vector<uint8_t> manyDescriptors =
        frameBytes(transactionHeader(1, 0, kMaxDescriptorsPerFrame), {});
    // Cuts one frame's bytes into pieces of 8, so that descriptors can pile up in the reader
    // before their frame is complete. Three pieces with the full number each bring three times
    // what one frame may hold.
    auto slice = [&](size_t from, size_t to) {
        return std::vector<uint8_t>(manyDescriptors.begin() + static_cast<ptrdiff_t>(from),
                                    manyDescriptors.begin() + static_cast<ptrdiff_t>(to));
    };
    const Case cases[] = {
        {"bad magic", {{frameBytes(badMagic, {}), 0}}, kProtocolError},
        {"payload over the limit",
         {{frameBytes(transactionHeader(1, kMaxPayloadBytes + 1), {}), 0}},
         kTooLarge},
        {"declared descriptor missing",
         {{frameBytes(transactionHeader(1, 0, 1), {}), 0}},
         kProtocolError},
        {"connection offer without descriptor",
         {{frameBytes(offer, std::vector<uint8_t>(kConnectionOfferBytes)), 0}},
         kProtocolError},
        {"more descriptors than a frame holds",
         {{frameBytes(transactionHeader(1), {}), kMaxDescriptorsPerFrame + 1}},
         kProtocolError},
        {"more descriptors queued than allowed",
         {{slice(0, 8), kMaxDescriptorsPerFrame},
          {slice(8, 16), kMaxDescriptorsPerFrame},
          {slice(16, 24), kMaxDescriptorsPerFrame}},
         kProtocolError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the sockets and the reader exist, and compared after they are gone, so a
        // received descriptor that nobody closed would raise the second count.
        const size_t openBefore = testing::openDescriptorCount();
        {
            UniqueFd sender;
            UniqueFd receiver;
            ASSERT_EQ(makeSocketPair(&sender, &receiver), kOk);
            {
                // Closed before the reader starts, so from then on the pipe lives only through the
                // copies in the socket.
                const Pipe pipe = makePipe();
                for (const Piece& piece : c.pieces) {
                    // The same write end fills the whole list, but each copy received takes a
                    // number of its own, so every leaked copy would be counted.
                    const std::vector<int> descriptors(piece.descriptors, pipe.writeEnd.get());
                    sendRaw(sender.get(), piece.bytes, descriptors);
                }
            }
            FrameReader reader;
            Frame frame;
            EXPECT_EQ(reader.receiveFrame(receiver.get(), &frame), c.expected);
        }
        EXPECT_EQ(testing::openDescriptorCount(), openBefore);
    }
}

// Lowers the soft RLIMIT_NOFILE so that exactly `room` more descriptors fit, for the life of the
// object: what a process that callers have filled up sees.
class DescriptorShortage {
  public:
    // New descriptors take the lowest free number, and the soft limit is one above the highest
    // number allowed. The loop therefore counts free numbers, gaps included, and sets the limit at
    // the one after the last it allows. With 0 to 4 open and room for 2, it passes 5 and 6 and
    // sets the limit to 7.
    explicit DescriptorShortage(size_t room) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit lowered = saved_;
        // Zero stands for a limit not found yet and keeps the loop going when room is 0 from the
        // start; the first free number then becomes the limit.
        lowered.rlim_cur = 0;
        for (int fd = 0; room > 0 || lowered.rlim_cur == 0; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0) {
                continue;
            }
            if (room == 0) {
                lowered.rlim_cur = static_cast<rlim_t>(fd);  // the first free number past the room
                break;
            }
            --room;
        }
        // Descriptors already open above the new limit stay usable; only opening further ones is
        // refused.
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    // Only the soft limit was lowered, so putting it back needs no privilege.
    ~DescriptorShortage() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  private:
    rlimit saved_{};
};

// Four frames of one descriptor each in one write, as the service manager sends a batch of
// offers, read when the process has room for only two of the descriptors; then one more frame.
TEST(FrameReaderShortageTest, ATolerantReaderDeliversFramesWhoseDescriptorsThisProcessLost) {
    struct Case {
        const char* name;
        bool tolerant;
    };
    const Case cases[] = {{"tolerant", true}, {"strict", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t openBefore = testing::openDescriptorCount();
        // The body is a lambda so that a failed ASSERT or the strict case's return leaves only the
        // lambda. Its sockets, pipes and reader are then destroyed before the descriptors are
        // counted.
        [&] {
            UniqueFd sender;
            UniqueFd receiver;
            ASSERT_EQ(makeSocketPair(&sender, &receiver), kOk);
            // One pipe for each of the four frames in the batch, and a fifth for the frame sent
            // after the loss.
            const std::vector<Pipe> pipes = makePipes(5);
            FrameWriter writer;
            for (uint32_t i = 0; i < 4; ++i) {
                std::vector<UniqueFd> descriptor;
                // The writer takes ownership of what it is given, so it gets a duplicate, and the
                // pipe keeps its own end.
                descriptor.emplace_back(::dup(pipes[i].writeEnd.get()));
                ASSERT_EQ(writer.enqueue(transactionHeader(i), patternBytes(i, 3),
                                         std::move(descriptor), 1u << 20),
                          kOk);
            }
            ASSERT_EQ(writer.flush(sender.get()), kOk);
            FrameReader reader;
            if (c.tolerant) {
                reader.tolerateLostDescriptors();
            }
            Frame frame;
            {
                // Covers just this one read, since the steps before and after it need free numbers
                // themselves.
                const DescriptorShortage shortage(2);
                // The kernel hands over the descriptors that fit and drops the others, while the
                // bytes arrive complete. Four are due and two fit, so the headers declare more
                // than came.
                const status_t status = reader.fill(receiver.get(), MSG_DONTWAIT);
                if (!c.tolerant) {
                    // By default a declared descriptor that did not arrive breaks the stream, even
                    // when this process ran out of room for it.
                    EXPECT_EQ(status, kProtocolError);
                    return;
                }
                ASSERT_EQ(status, kOk);
            }
            for (uint32_t i = 0; i < 4; ++i) {
                ASSERT_EQ(reader.next(&frame), kOk);
                EXPECT_EQ(frame.header.code, i);
                EXPECT_EQ(frame.payload, patternBytes(i, 3));
                // Descriptors are handed over in the order sent, so frames 0 and 1 have theirs,
                // while frames 2 and 3 arrive with payload intact and one loss counted each.
                if (i < 2) {
                    EXPECT_EQ(frame.descriptorsLost, 0u);
                    ASSERT_EQ(frame.descriptors.size(), 1u);
                    EXPECT_TRUE(samePipe(frame.descriptors[0].get(), pipes[i].readEnd.get()));
                } else {
                    EXPECT_EQ(frame.descriptorsLost, 1u);
                    EXPECT_TRUE(frame.descriptors.empty());
                }
            }
            // Past the loss, frames take their own descriptors again.
            ASSERT_EQ(sendFrame(sender.get(), transactionHeader(4), {},
                                std::vector<int>{pipes[4].writeEnd.get()}),
                      kOk);
            ASSERT_EQ(reader.receiveFrame(receiver.get(), &frame), kOk);
            EXPECT_EQ(frame.descriptorsLost, 0u);
            ASSERT_EQ(frame.descriptors.size(), 1u);
            EXPECT_TRUE(samePipe(frame.descriptors[0].get(), pipes[4].readEnd.get()));
        }();
        EXPECT_EQ(testing::openDescriptorCount(), openBefore);
    }
}

// Once a large frame is taken and nothing follows it, the reader's room goes back.
TEST_F(FrameReaderTest, GivesBackTheRoomOfALargeFrameOnceItIsTaken) {
    const std::vector<uint8_t> payload = patternBytes(4u << 20, 5);
    // 4 MiB may not fit in the socket at once, so the send runs beside the read that makes room
    // for it.
    std::thread writer(
        [&] { EXPECT_EQ(sendFrame(sender_.get(), transactionHeader(1), payload, {}), kOk); });
    FrameReader reader;
    Frame frame;
    ASSERT_EQ(reader.receiveFrame(receiver_.get(), &frame), kOk);
    writer.join();
    EXPECT_EQ(frame.payload, payload);
    // Zero capacity means that the storage itself was released, and not merely emptied for reuse.
    EXPECT_EQ(reader.bufferCapacity(), 0u);
}

// The bytes are all written by the time a reader waits for them: far more than a read takes.
constexpr std::chrono::seconds kWrittenBytesLimit{5};

// Writes `bytes` on `socket` from a child process, another writer than this one; its pid.
pid_t writeFromChild(int socket, std::span<const uint8_t> bytes) {
    // The child inherits the socket, so the kernel sees the same connection written to by another
    // process.
    const pid_t child = ::fork();
    // After fork() the child does no more than send and exit. _exit() keeps it from running the
    // test program's own exit handlers or flushing its copied output a second time.
    if (child == 0) {
        const bool whole = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
        ::_exit(whole ? 0 : 1);
    }
    int status = -1;
    // Waiting here means that the bytes are in the socket when the function returns. Nobody reads
    // in the meantime, so they have to fit in its buffer. The child is reaped by then, and its pid
    // serves only for comparison.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0) << "the child did not write";
    return child;
}

TEST(FrameReaderSenderTest, EachFrameHasTheWriterTheKernelNames) {
    UniqueFd served;
    UniqueFd handedOut;
    ASSERT_EQ(makeServedSocketPair(&served, &handedOut), kOk);
    const std::vector<uint8_t> first = frameBytes(transactionHeader(1, 4), patternBytes(4, 1));
    const std::vector<uint8_t> second = frameBytes(transactionHeader(2, 8), patternBytes(8, 2));
    sendRaw(handedOut.get(), first, {});
    // Both frames are queued before the first read, so the reader has to keep the writers apart
    // even with the two frames back to back.
    const pid_t child = writeFromChild(handedOut.get(), second);

    FrameReader reader;
    // Set before the first read, so that the writer of the very first bytes is recorded too.
    reader.takeSenders();
    const Deadline deadline = std::chrono::steady_clock::now() + kWrittenBytesLimit;
    Frame frame;
    ASSERT_EQ(reader.receiveFrame(served.get(), &frame, deadline), kOk);
    ASSERT_TRUE(frame.sender.has_value());
    EXPECT_EQ(frame.header.code, 1u);
    // The first frame was written by the test process itself, so its own ids are expected.
    EXPECT_EQ(*frame.sender, (PeerCredentials{::getpid(), ::geteuid(), ::getegid()}));
    ASSERT_EQ(reader.receiveFrame(served.get(), &frame, deadline), kOk);
    ASSERT_TRUE(frame.sender.has_value());
    EXPECT_EQ(frame.header.code, 2u);
    EXPECT_EQ(frame.sender->pid, child);
}

TEST(FrameReaderSenderTest, AFrameOfTwoWritersOrWithoutAWriterIsRefused) {
    const std::vector<uint8_t> bytes = frameBytes(transactionHeader(1, 16), patternBytes(16, 3));
    const size_t split = 10;  // inside the header
    {
        SCOPED_TRACE("begun by one writer, ended by another");
        UniqueFd served;
        UniqueFd handedOut;
        ASSERT_EQ(makeServedSocketPair(&served, &handedOut), kOk);
        sendRaw(handedOut.get(), std::span(bytes).first(split), {});
        FrameReader reader;
        reader.takeSenders();
        // Brings the first 10 bytes into the reader before the child writes the rest, so the frame
        // is already begun under this process when the second writer appears.
        ASSERT_EQ(reader.fill(served.get(), MSG_DONTWAIT), kOk);
        writeFromChild(handedOut.get(), std::span(bytes).subspan(split));
        Frame frame;
        // Together the two parts make a complete and valid frame, so the change of writer is the
        // only ground for refusing it.
        EXPECT_EQ(reader.receiveFrame(served.get(), &frame,
                                      std::chrono::steady_clock::now() + kWrittenBytesLimit),
                  kProtocolError);
    }
    {
        // The frame is whole and has one writer, but the kernel was never asked to name it. A
        // reader told to take senders refuses it and does not deliver a frame with no sender.
        SCOPED_TRACE("a socket that does not ask the kernel for writers");
        UniqueFd first;
        UniqueFd second;
        ASSERT_EQ(makeSocketPair(&first, &second), kOk);
        sendRaw(second.get(), bytes, {});
        FrameReader reader;
        reader.takeSenders();
        Frame frame;
        EXPECT_EQ(reader.receiveFrame(first.get(), &frame,
                                      std::chrono::steady_clock::now() + kWrittenBytesLimit),
                  kProtocolError);
    }
}

// Global because the hook's lambda captures nothing and can count only in something it reaches
// without a capture.
std::atomic<int> gLongWaits{0};

// The hook runs once in a wait that outlasts kLongWait, and never in one that does not wait or
// cannot last that long.
TEST_F(FrameReaderTest, TheLongWaitHookRunsOnceAndOnlyInALongWait) {
    setLongWaitHook([] { ++gLongWaits; });
    struct Case {
        const char* name;
        bool frameWaiting;
        std::chrono::milliseconds limit;
        status_t expected;
        int hookRuns;
    };
    // Half of kLongWait runs out before the wait counts as long. Ten times kLongWait leaves room
    // for the hook to run again and again, so a count of 1 there shows that it does not repeat
    // within one wait.
    const Case cases[] = {
        {"a frame that is there", true, std::chrono::milliseconds(200), kOk, 0},
        {"a wait shorter than a long one", false, kLongWait / 2, kTimedOut, 0},
        {"a long wait", false, 10 * kLongWait, kTimedOut, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gLongWaits = 0;
        // The frame is in the socket before the read begins, so the 200 ms limit never comes into
        // play.
        if (c.frameWaiting) {
            ASSERT_EQ(sendFrame(sender_.get(), transactionHeader(1), patternBytes(16, 1), {}), kOk);
        }
        FrameReader reader;
        Frame frame;
        EXPECT_EQ(reader.receiveFrame(receiver_.get(), &frame,
                                      std::chrono::steady_clock::now() + c.limit),
                  c.expected);
        EXPECT_EQ(gLongWaits, c.hookRuns);
    }
    // The hook outlives this test unless it is taken out, and long waits in later tests would go
    // on calling it.
    setLongWaitHook(nullptr);
}

}  // namespace
}  // namespace velorin::transport

// The frame decoder on arbitrary bytes: the input goes through a socket pair as a peer's stream
// (with descriptors beside the frames whose headers ask for them) and FrameReader takes it apart.
// Every frame it returns must be valid and be exactly the bytes that were sent, in order.
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "frame_feeder.h"
#include "fuzz_support.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "transport/socket.h"

namespace velorin::fuzz {
namespace {

constexpr size_t kHeaderBytes = sizeof(transport::FrameHeader);

// One more than a frame may carry, so that the reader's limit is exercised too.
constexpr size_t kMaxDescriptorsFed = transport::kMaxDescriptorsPerFrame + 1;

// Opened once: duplicating it is much cheaper than opening a file for every descriptor sent.
int nullFile() {
    static const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    VELORIN_ASSERT(file.valid());
    return file.get();
}

UniqueFd anyDescriptor(const transport::FrameHeader&, size_t) {
    return UniqueFd(::fcntl(nullFile(), F_DUPFD_CLOEXEC, 0));
}

// Checks a decoded frame against the input at `offset` and returns the offset after it.
size_t checkFrame(const transport::Frame& frame, std::span<const uint8_t> input, size_t offset) {
    VELORIN_ASSERT(transport::validateHeader(frame.header) == kOk);
    VELORIN_ASSERT(frame.payload.size() == frame.header.payloadSize);
    VELORIN_ASSERT(frame.descriptors.size() == frame.header.descriptorCount);
    for (const UniqueFd& fd : frame.descriptors) {
        VELORIN_ASSERT(fd.valid());
    }
    VELORIN_ASSERT(kHeaderBytes <= input.size() - offset);
    VELORIN_ASSERT(std::memcmp(&frame.header, input.data() + offset, kHeaderBytes) == 0);
    offset += kHeaderBytes;
    VELORIN_ASSERT(frame.payload.size() <= input.size() - offset);
    VELORIN_ASSERT(frame.payload.empty() || std::memcmp(frame.payload.data(), input.data() + offset,
                                                        frame.payload.size()) == 0);
    return offset + frame.payload.size();
}

void decode(std::span<const uint8_t> input) {
    UniqueFd writer;
    UniqueFd reader;
    VELORIN_ASSERT(transport::makeSocketPair(&writer, &reader) == kOk);
    VELORIN_ASSERT(transport::setNonBlocking(reader.get(), true) == kOk);

    FrameFeeder feeder(input, kMaxDescriptorsFed, anyDescriptor);
    transport::FrameReader frames;
    size_t decoded = 0;  // input bytes of the frames returned so far
    bool ended = false;  // the reader has seen the end of the stream
    for (;;) {
        if (writer) {
            const status_t sent = feeder.send(writer.get());
            VELORIN_ASSERT(sent == kOk || sent == kWouldBlock);
            if (sent == kOk) {
                writer.reset();  // the reader sees the end once it has read everything
            }
        }
        transport::Frame frame;
        status_t status = frames.next(&frame);
        if (status == kOk) {
            decoded = checkFrame(frame, input, decoded);
            continue;
        }
        if (status != kWouldBlock) {
            return;  // a stream the reader refuses; it must not have returned what follows
        }
        if (ended) {
            // What is left is a frame cut short by the end of the stream.
            VELORIN_ASSERT(decoded + frames.bufferedBytes() == input.size());
            return;
        }
        status = frames.fill(reader.get());
        if (status == kDeadObject) {
            VELORIN_ASSERT(!writer);
            ended = true;
        } else if (status == kWouldBlock) {
            VELORIN_ASSERT(writer);  // nothing to read yet, and the writer has more to send
        } else if (status != kOk) {
            return;  // a refusal, such as too many descriptors
        }
    }
}

}  // namespace
}  // namespace velorin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velorin::fuzz::nullFile();  // open for the whole run
    const size_t descriptors = velorin::fuzz::countOpenDescriptors();
    velorin::fuzz::decode(std::span<const uint8_t>(data, size));
    VELORIN_ASSERT(velorin::fuzz::countOpenDescriptors() == descriptors);
    return 0;
}

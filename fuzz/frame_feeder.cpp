/*
 * Cuts the input into pieces once, at construction, then writes them to a socket over as many
 * send() calls as the socket needs. The feeder keeps its place between calls: the current piece,
 * the offset within it and the descriptors no write has taken yet. A call that stops on an error
 * therefore loses nothing, and the next one resumes at the same byte.
 */
#include "frame_feeder.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/errno_status.h"
#include "fuzz_support.h"
#include "transport/socket.h"

namespace velorin::fuzz {

namespace {

constexpr size_t kHeaderBytes = sizeof(transport::FrameHeader);

// More descriptors than any frame may carry, so that the reader's limit is reached.
constexpr size_t kMaxDescriptorsPerSend = transport::kMaxDescriptorsPerFrame + 1;

}  // namespace

std::vector<Piece> splitIntoFrames(std::span<const uint8_t> input, size_t maxDescriptors) {
    std::vector<Piece> pieces;
    while (!input.empty()) {
        Piece piece;
        // Without a whole header, or with a payloadSize larger than what follows, the piece takes
        // all that is left and ends the loop.
        size_t length = input.size();
        if (input.size() >= kHeaderBytes) {
            std::memcpy(&piece.header, input.data(), kHeaderBytes);
            if (piece.header.payloadSize <= input.size() - kHeaderBytes) {
                length = kHeaderBytes + piece.header.payloadSize;
            }
            if (piece.header.magic == transport::kFrameMagic) {
                piece.descriptors = std::min<size_t>(piece.header.descriptorCount, maxDescriptors);
            }
        }
        piece.bytes = input.first(length);
        pieces.push_back(piece);
        input = input.subspan(length);
    }
    return pieces;
}

// The clamp keeps a piece's descriptors within the fixed array that send() copies them into,
// whatever maxDescriptors is.
FrameFeeder::FrameFeeder(std::span<const uint8_t> input, size_t maxDescriptors,
                         DescriptorSource source)
    : pieces_(splitIntoFrames(input, std::min(maxDescriptors, kMaxDescriptorsPerSend))),
      source_(std::move(source)) {}

status_t FrameFeeder::send(int socket) {
    while (next_ < pieces_.size()) {
        const Piece& piece = pieces_[next_];
        // A retry after a full socket must not ask the source again, or the piece would gain a
        // second set of descriptors.
        if (!prepared_) {
            for (size_t i = 0; i < piece.descriptors; ++i) {
                if (UniqueFd fd = source_(piece.header, i)) {
                    descriptors_.push_back(std::move(fd));
                }
            }
            prepared_ = true;
        }
        std::array<int, kMaxDescriptorsPerSend> descriptors{};
        for (size_t i = 0; i < descriptors_.size(); ++i) {
            descriptors[i] = descriptors_[i].get();
        }
        const iovec iov{const_cast<uint8_t*>(piece.bytes.data() + sent_),
                        piece.bytes.size() - sent_};
        const ssize_t written = transport::sendWithDescriptors(
            socket, std::span(&iov, 1), std::span(descriptors.data(), descriptors_.size()),
            MSG_DONTWAIT);
        if (written < 0) {
            return statusFromErrno(errno);
        }
        // Clearing after the first successful write also means that the rest of a partly sent
        // piece travels without descriptors.
        descriptors_.clear();  // the kernel holds its own references now
        sent_ += static_cast<size_t>(written);
        VELORIN_ASSERT(sent_ <= piece.bytes.size());
        if (sent_ == piece.bytes.size()) {
            ++next_;
            sent_ = 0;
            prepared_ = false;
        }
    }
    return kOk;
}

}  // namespace velorin::fuzz

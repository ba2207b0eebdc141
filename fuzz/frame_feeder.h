// Sends fuzz input on a socket as a peer would: frame by frame, as the headers in the input
// declare their sizes, with descriptors beside the first byte of each frame that declares some.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "transport/frame.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::fuzz {

// One frame of the input, or what is left of it where a header declares more than there is.
struct Piece {
    std::span<const uint8_t> bytes;
    transport::FrameHeader header;  // as the input has it; all zero for a piece shorter than one
    size_t descriptors = 0;         // how many travel with the first byte
};

// A piece gets descriptors only when its header carries the frame magic (anything else ends the
// stream at the reader anyway), and at most `maxDescriptors`.
std::vector<Piece> splitIntoFrames(std::span<const uint8_t> input, size_t maxDescriptors);

class FrameFeeder {
  public:
    // Makes descriptor `index` of the frame with `header`; an invalid one is left out.
    using DescriptorSource = std::function<UniqueFd(const transport::FrameHeader&, size_t index)>;

    FrameFeeder(std::span<const uint8_t> input, size_t maxDescriptors, DescriptorSource source);

    // Sends what a non-blocking socket takes: kOk once everything is sent, kWouldBlock, kDeadObject
    // when the peer has gone, another status when sendmsg refused the frame.
    status_t send(int socket);

    const std::vector<Piece>& pieces() const { return pieces_; }

  private:
    std::vector<Piece> pieces_;
    DescriptorSource source_;
    size_t next_ = 0;                    // the piece being sent
    size_t sent_ = 0;                    // its bytes sent so far
    bool prepared_ = false;              // its descriptors are made
    std::vector<UniqueFd> descriptors_;  // the piece's, until a sendmsg takes them
};

}  // namespace velorin::fuzz

// Large byte buffers kept for reuse on the thread that let them go, so that a run of large calls
// (a frame read, its parcel, the reply written) costs no allocation, no page faults and no growth
// and trimming of the heap per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velorin::base {

// Buffers smaller than this are left to the allocator, which serves them well.
inline constexpr size_t kMinPooledBytes = 32u << 10;
// The high-water mark: a buffer with more room than this (a 1 MiB parcel and its frame's
// handles fit under it) is given back to the system rather than kept, so that a peer who sends
// one huge frame leaves no lasting cost.
inline constexpr size_t kMaxPooledBytes = (1u << 20) + (64u << 10);
// Buffers one thread keeps: a request and its reply in flight. With kMaxPooledBytes, a thread
// keeps at most about 2 MiB, whatever its connections and their peers do.
inline constexpr size_t kPooledBuffersPerThread = 2;

// A buffer with room for at least `bytes` when this thread kept one (its content and size are
// whatever it held: resize it), else an empty one. Never allocates.
std::vector<uint8_t> takeBytes(size_t bytes);
// Keeps `bytes` for this thread's next takeBytes when its room is within the bounds above, else
// frees it.
void giveBytes(std::vector<uint8_t>&& bytes);

}  // namespace velorin::base

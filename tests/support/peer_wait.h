// Waits for what a peer must do, each with a limit, so that a peer that never does it fails the
// test in seconds with a message instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "transport/frame.h"
#include "transport/frame_io.h"
#include "velorin/status.h"

namespace velorin::wire {

// Far above what a peer on the same machine takes, even a loaded one under the sanitizers.
inline constexpr std::chrono::milliseconds kPeerWaitLimit{5000};

// True when something can be read on `fd` (data or its end) before `deadline`; false once it has
// passed.
bool readableBefore(int fd, std::chrono::steady_clock::time_point deadline);

// The next frame that `reader` takes from `fd`, waiting until `deadline`: kOk with the frame,
// kDeadObject at the stream's end, kTimedOut when none came in time, else the error that makes
// the stream unusable.
status_t nextFrameBefore(transport::FrameReader& reader, int fd,
                         std::chrono::steady_clock::time_point deadline, transport::Frame* frame);

// What a stream may carry before its end.
enum class BeforeEnd { kNothing, kAnything };

// Success when the peer of `fd` ends the stream (by closing or resetting it) within
// kPeerWaitLimit; with BeforeEnd::kAnything what it sent first is read and dropped.
::testing::AssertionResult streamEnds(int fd, BeforeEnd before = BeforeEnd::kNothing);

}  // namespace velorin::wire

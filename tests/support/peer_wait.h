// Waits for what a peer must do, each with a limit, so that a peer that never does it fails the
// test in seconds with a message instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "transport/frame.h"
#include "transport/frame_io.h"
#include "velorin/status.h"
#include "wait_limits.h"

namespace velorin::wire {

// True when something can be read on `fd` (data or its end) before `deadline`; false once it has
// passed.
bool readableBefore(int fd, std::chrono::steady_clock::time_point deadline);

// The next frame that `reader` takes from `fd`, waiting until `deadline`: kOk with the frame,
// kDeadObject at the stream's end, kTimedOut when none came in time, else the error that makes
// the stream unusable.
status_t nextFrameBefore(transport::FrameReader& reader, int fd,
                         std::chrono::steady_clock::time_point deadline, transport::Frame* frame);

// Success with the next frame that `reader` takes from `fd` within `limit`; else a failure that
// names `what` as the frame that did not come, or says what came instead.
::testing::AssertionResult frameArrives(transport::FrameReader& reader, int fd,
                                        std::string_view what, transport::Frame* frame,
                                        std::chrono::milliseconds limit = kPeerWaitLimit);

// What a stream may carry before its end.
enum class BeforeEnd { kNothing, kAnything };

// Success when the peer of `fd` ends the stream (by closing or resetting it) within
// kPeerWaitLimit; with BeforeEnd::kAnything what it sent first is read and dropped.
::testing::AssertionResult streamEnds(int fd, BeforeEnd before = BeforeEnd::kNothing);

// The same for a stream read through `reader`, which may hold bytes read ahead: with
// BeforeEnd::kAnything whole frames before the end are taken and dropped.
::testing::AssertionResult framesEnd(transport::FrameReader& reader, int fd,
                                     BeforeEnd before = BeforeEnd::kNothing);

}  // namespace velorin::wire

// The codes of velorin-e2e-keeper (keeper.cpp says what each does), shared with its tests.
#pragma once

#include <cstdint>

namespace velorin::e2e::keeper {

inline constexpr const char* kToken = "velorin.test.IKeeper";

enum Code : uint32_t {
    kHold = 1,
    kRelease,
    kDrop,
    kTwice,
    kLetGo,
    kTimeLeft,
    kSleep,
    kForward,
    kForwardKept,
    kLast,
    kForwardAsync,
};

}  // namespace velorin::e2e::keeper

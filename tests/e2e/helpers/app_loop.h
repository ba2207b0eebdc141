// The interface of velorin-e2e-apploop (app_loop.cpp), for it and for the tests that call it.
#pragma once

#include <cstdint>

namespace velorin::e2e::apploop {

inline constexpr const char* kToken = "velorin.test.IAppLoop";
inline constexpr uint32_t kEchoCode = 1;
inline constexpr uint32_t kThreadsCode = 2;
inline constexpr uint32_t kCallPeerCode = 3;
inline constexpr uint32_t kWatchPeerCode = 4;
inline constexpr uint32_t kCallFromMainCode = 5;
inline constexpr uint32_t kCallPeerAsyncCode = 6;
// What it calls a listener with: from the handler of kWatchPeerCode, from the death notice, from
// its main code, from the event of the peer's name.
inline constexpr uint32_t kFromHandler = 1;
inline constexpr uint32_t kFromNotice = 2;
inline constexpr uint32_t kFromMain = 3;
inline constexpr uint32_t kFromNameEvent = 4;
// How an asynchronous call of kCallPeerAsyncCode ended, from its completion.
inline constexpr uint32_t kCompletedWithEcho = 5;
inline constexpr uint32_t kCompletedTimedOut = 6;
inline constexpr uint32_t kCompletedOtherwise = 7;

}  // namespace velorin::e2e::apploop

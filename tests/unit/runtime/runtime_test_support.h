// What the runtime's tests share: an object with handlers for each behaviour under test, the
// service loop on a thread of its own, and raw connections.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <utility>

#include "velorin/ipc.h"
#include "velorin/service.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime::testing {

inline constexpr const char* kTestToken = "velorin.test.IRuntimeTest";
// The name of the thread that joins the service loop for the whole test program.
inline constexpr const char* kJoinedLoopThreadName = "test-loop";

class TestObject : public LocalObject {
  public:
    enum Code : uint32_t {
        kEchoInt = 1,       // int32 in, the same int32 out
        kWhoCalls,          // out: int32 pid, uid, gid, flags
        kReturnStatus,      // int32 in: the status to return
        kReturnDescriptor,  // connection item in: the same descriptor out
        kFailWrite,         // leaves the reply in an error state
        kStore,             // int32 in: kept for kLoad (meant to be sent one-way)
        kLoad,              // out: the last stored int32 and its flags
        kSized,             // int32 n in: n bytes out, byte i is i % 251
        kThreadName,        // out: the name of the thread that runs the handler, as a string
    };

    TestObject() : LocalObject(kTestToken) {}

  protected:
    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                      const CallContext& context) override;

  private:
    std::atomic<int32_t> stored_{0};
    std::atomic<uint32_t> storedFlags_{0};
};

// An object of the caller's own making, neither local nor remote: it cannot travel in a parcel.
class ForeignObject : public IBinder {
  public:
    status_t invoke(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return kUnknownTransaction;
    }
    bool isAlive() const override { return true; }
};

// A request as the test object reads it: the interface token, then `values`.
Parcel request(std::initializer_list<int32_t> values);

struct SocketPair {
    UniqueFd first;
    UniqueFd second;
};
SocketPair makeSocketPair();

// Plays the serving end `fd` of a connection that answers the next call, out of step, with a
// transaction instead of a reply: the caller must take its stream as broken.
std::thread answerWithATransaction(int fd);

// Serves `object` on a new connection whose calls come from `caller`, and returns the caller's
// end as a remote object.
sp<IBinder> connectTo(const sp<LocalObject>& object, CallerInfo caller = {});

// Success when the peer ends the connection within kPeerWaitLimit; a failure that says so when
// it does not, or when bytes arrive instead.
::testing::AssertionResult waitForEnd(int fd);

}  // namespace velorin::runtime::testing

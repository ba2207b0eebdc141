// One-way calls are delivered, every one of them, also when their sender ends right after
// sending them and the service runs them on many handler threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "client.h"
#include "system.h"
#include "velorin/ipc.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

constexpr int kOneWayCalls = 3000;
constexpr uint32_t kCode = 7;
const std::string kOneWayRecord = "code=7 flags=1 ";

size_t oneWayCallsRecorded(const std::string& path) {
    const std::string text = readFile(path);
    size_t count = 0;
    for (size_t at = text.find(kOneWayRecord); at != std::string::npos;
         at = text.find(kOneWayRecord, at + 1)) {
        ++count;
    }
    return count;
}

TEST(OneWayCalls, AllOfASendersOneWayCallsArriveThoughItEndsAtOnce) {
    System system;
    system.startServiceManager();
    const std::string record = system.dir().file("calls.record");
    system.startTestService("sink", {"--handler-threads", "4", "--record", record});

    // In a process of its own, which ends as soon as the last call is sent.
    EXPECT_EQ(ClientProcess(system,
                            [](ServiceManager& manager) {
                                const sp<IBinder> object = manager.findService(String16("sink"));
                                if (!object) {
                                    return 1;
                                }
                                for (int32_t i = 0; i < kOneWayCalls; ++i) {
                                    Parcel data;
                                    data.writeInterfaceToken(String16(kTestServiceToken));
                                    data.writeInt32(i);
                                    Parcel reply;
                                    if (object->invoke(kCode, data, &reply, kInvokeOneWay) != kOk) {
                                        return 2;
                                    }
                                }
                                return 0;  // and the process ends at once
                            })
                  .wait(),
              0);

    // Between two counts, a round trip to the service: the wait is bounded by the round trips'
    // number, never by a sleep.
    WireConnection probe = WireConnection::to(system.socketPath());
    WireConnection service;
    ASSERT_EQ(probe.find(String16("sink"), &service), kOk);
    size_t recorded = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    while ((recorded = oneWayCallsRecorded(record)) < kOneWayCalls &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(service.tokenQuery(), kOk);
    }
    EXPECT_EQ(recorded, static_cast<size_t>(kOneWayCalls));
}

}  // namespace
}  // namespace velorin::e2e

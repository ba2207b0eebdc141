// One user's calls cannot take every handler thread of another user's service: while nobody's
// calls block in all of a root service's handler threads, root's token query and root's own
// calls are answered at once, and nobody's calls go on blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "system.h"
#include "velorin/ipc.h"

namespace velorin::e2e {
namespace {

using std::chrono::milliseconds;

const UserIdentity kNobody{65534, 65534};
const String16 kGateToken("velorin.test.IGate");
constexpr uint32_t kHeldCode = 1;    // velorin-e2e-gate: holds its thread until the gate opens
constexpr uint32_t kPromptCode = 2;  // velorin-e2e-gate: answers at once
constexpr int kHandlerThreads = 2;
// Calls of nobody: one for each handler thread, and more that wait for one.
constexpr int kHeldCalls = 2 * kHandlerThreads;
// Far past an answer of a service that serves, far below how long nobody's calls block.
constexpr milliseconds kAnswerLimit{2000};

status_t callGate(IBinder& gate, milliseconds limit, uint32_t code, int32_t id, int32_t* answered) {
    Parcel data;
    data.writeInterfaceToken(kGateToken);
    data.writeInt32(id);
    Parcel reply;
    const status_t status = gate.invokeWithin(limit, code, data, &reply, 0);
    *answered = status == kOk ? reply.readInt32() : 0;
    return status;
}

class HandlerShare : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the other user's calls as another uid";
        }
        const std::string startedPath = system.dir().file("started");
        const std::string gatePath = system.dir().file("gate");
        ASSERT_EQ(::mkfifo(startedPath.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(gatePath.c_str(), 0600), 0);
        // Read and write: no open waits for the other end.
        started_ = UniqueFd(::open(startedPath.c_str(), O_RDWR | O_CLOEXEC));
        gate_ = UniqueFd(::open(gatePath.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(started_.valid() && gate_.valid());
        system.startServiceManager();
        system.startService(
            {VELORIN_GATE_BINARY, "gate", startedPath, gatePath, std::to_string(kHandlerThreads)});
    }

    // True when a held call has started within kStepGuard.
    bool heldCallStarted() {
        pollfd entry{started_.get(), POLLIN, 0};
        int32_t id = 0;
        return ::poll(&entry, 1, static_cast<int>(kStepGuard.count() * 1000)) == 1 &&
               ::read(started_.get(), &id, sizeof id) == static_cast<ssize_t>(sizeof id);
    }

    void openGate(size_t calls) {
        const std::string bytes(calls, 'g');
        ASSERT_EQ(::write(gate_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    System system;

  private:
    UniqueFd started_;
    UniqueFd gate_;
};

TEST_F(HandlerShare, OneUsersBlockingCallsLeaveAnotherUsersCallsAnswered) {
    const Handoff oneAnswered;
    ClientProcess attacker(
        system,
        [&](ServiceManager& manager) {
            const sp<IBinder> gate = manager.findService(String16("gate"));
            if (!gate) {
                return 1;
            }
            std::vector<std::thread> callers;
            std::atomic<int> failures{0};
            for (int32_t id = 0; id < kHeldCalls; ++id) {
                callers.emplace_back([&, id] {
                    int32_t answered = 0;
                    if (callGate(*gate, kNoTimeLimit, kHeldCode, id, &answered) != kOk ||
                        answered != id) {
                        ++failures;
                    }
                    oneAnswered.pass();
                });
            }
            for (std::thread& caller : callers) {
                caller.join();
            }
            return failures == 0 ? 0 : 2;
        },
        &kNobody);
    for (int i = 0; i < kHandlerThreads; ++i) {
        ASSERT_TRUE(heldCallStarted()) << "only " << i << " of nobody's calls started";
    }

    const int root = runClient(system, [](ServiceManager& manager) {
        const sp<IBinder> gate = manager.findService(String16("gate"));
        if (!gate) {
            return 1;
        }
        Parcel token;
        const bool tokenAnswered =
            gate->invokeWithin(kAnswerLimit, kTokenQueryCode, Parcel(), &token, 0) == kOk;
        bool callsAnswered = true;
        for (int32_t id = 100; id < 103 && callsAnswered; ++id) {
            int32_t answered = 0;
            callsAnswered =
                callGate(*gate, kAnswerLimit, kPromptCode, id, &answered) == kOk && answered == id;
        }
        return (tokenAnswered ? 0 : 2) + (callsAnswered ? 0 : 4);
    });
    EXPECT_EQ(root, 0)
        << "not answered within the limit: root's 2 token query, 4 own calls (6 both)";
    EXPECT_FALSE(oneAnswered.take(std::chrono::seconds(0)))
        << "a call of nobody was answered while the gate was shut";

    ASSERT_NO_FATAL_FAILURE(openGate(kHeldCalls));
    EXPECT_EQ(attacker.wait(), 0) << "nobody's calls were answered once the gate opened";
}

}  // namespace
}  // namespace velorin::e2e

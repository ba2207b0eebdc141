// A service that asked to stop when unused: it goes once no other process has held a reference
// to its object for its idle time, and not while one does, whether the holder lets go or ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "client.h"
#include "system.h"
#include "velorin/ipc.h"

namespace velorin::e2e {
namespace {

// Long enough that a lookup and a call come well within it on a loaded machine.
constexpr std::chrono::milliseconds kIdleFor{1000};
// Far past the idle time and the loop's check after it.
constexpr std::chrono::milliseconds kStopLimit{10000};

// Whether `child` ends within `limit` (its pidfd becomes readable).
bool endsWithin(ChildProcess& child, std::chrono::milliseconds limit) {
    pollfd entry{child.pidFd(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

class IdleStop : public ::testing::Test {
  protected:
    void SetUp() override {
        system.startServiceManager();
        idler =
            &system.startService({VELORIN_IDLER_BINARY, "idler", std::to_string(kIdleFor.count())});
    }

    System system;
    ChildProcess* idler = nullptr;
};

TEST_F(IdleStop, AServiceThatNobodyHoldsStopsCleanlyAfterItsIdleTime) {
    ASSERT_TRUE(endsWithin(*idler, kStopLimit)) << "it did not stop";
    const int status = idler->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(system.runTool({"check", "idler"}).out, "Service idler: not found\n");
}

// A client holds a reference to the service's object (claimed by a call) until the test lets it
// go, by letting it drop the reference or by killing it.
TEST_F(IdleStop, AHeldReferenceKeepsItUntilItsHolderLetsGoOrEnds) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the holder is killed" : "the holder lets go");
        if (!idler->running()) {
            idler = &system.startService(
                {VELORIN_IDLER_BINARY, "idler", std::to_string(kIdleFor.count())});
        }
        int held[2] = {-1, -1};
        int release[2] = {-1, -1};
        ASSERT_EQ(::pipe(held), 0);
        ASSERT_EQ(::pipe(release), 0);
        const UniqueFd heldRead(held[0]);
        UniqueFd heldWrite(held[1]);
        const UniqueFd releaseRead(release[0]);
        UniqueFd releaseWrite(release[1]);
        ClientProcess holder(system, [&](ServiceManager& manager) {
            sp<IBinder> object = manager.findService(String16("idler"));
            Parcel data;
            data.writeInt32(7);
            Parcel reply;
            if (!object || object->invoke(1, data, &reply, 0) != kOk) {
                return 1;
            }
            char byte = 'h';
            if (::write(heldWrite.get(), &byte, 1) != 1) {
                return 2;
            }
            (void)::read(releaseRead.get(), &byte, 1);  // until the test says so
            if (killed) {
                ::kill(::getpid(), SIGKILL);  // ends holding it: nothing is let go of by hand
            }
            object.clear();
            return 0;
        });
        heldWrite.reset();
        char byte = 0;
        ASSERT_EQ(::read(heldRead.get(), &byte, 1), 1) << "the holder did not get its reference";
        EXPECT_FALSE(endsWithin(*idler, kIdleFor * 2)) << "it stopped while a reference was held";
        ASSERT_EQ(::write(releaseWrite.get(), &byte, 1), 1);
        ASSERT_TRUE(endsWithin(*idler, kStopLimit)) << "it did not stop once let go";
        const int status = idler->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        releaseWrite.reset();
        (void)holder.wait();
    }
}

}  // namespace
}  // namespace velorin::e2e

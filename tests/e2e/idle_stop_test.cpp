// A service that asked to stop when unused: it goes once no other process has held a reference
// to its object for its idle time, and not while one does, whether the holder lets go or ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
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

// Told when a watched name ends.
class Ends : public NameObserver {
  public:
    void onNameEvent(const String16&, NameEvent event) override {
        if (event == NameEvent::kEnded) {
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        }
    }
    bool awaitEnd(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return ended_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// Declared to the service manager, it is started by a lookup, stops once unused, and the next
// lookup starts it again.
TEST(IdleStopDeclared, AServiceStoppedWhenUnusedIsStartedAgainOnTheNextLookup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: declarations belong to root";
    }
    System system;
    const std::string folder = system.dir().file("services");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string declaration = folder + "/idler.service";
    {
        std::ofstream file(declaration);
        file << "name idle.declared\nrun " << VELORIN_IDLER_BINARY << " idle.declared "
             << kIdleFor.count() << "\nuser root\n";
    }
    ASSERT_EQ(::chmod(declaration.c_str(), 0644), 0);
    system.startServiceManager({"--services", folder});
    const sp<ServiceManager> manager = connectServiceManager(system.socketPath().c_str());
    ASSERT_TRUE(manager);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the first start" : "started again");
        const sp<Ends> ends = sp<Ends>::make();
        const RunResult found = system.runTool({"check", "idle.declared"});
        EXPECT_EQ(found.out, "Service idle.declared: found\n");
        ASSERT_EQ(manager->watchName(String16("idle.declared"), ends), kOk);
        EXPECT_TRUE(ends->awaitEnd(kStopLimit)) << "it did not stop once unused";
        (void)manager->cancelNameWatch(String16("idle.declared"), ends);
    }
}

}  // namespace
}  // namespace velorin::e2e

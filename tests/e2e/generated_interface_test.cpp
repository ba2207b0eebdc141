// Generated services and clients across real processes: a client's generated proxy calls
// velorin-e2e-store (tests/idl/rich.vif's Store on generated code) with every kind of item,
// descriptors included; the service sees who calls, as the kernel tells; one-way calls arrive in
// order; a call past its time limit gives up and the next gets its own answer; a callback passed
// as a generated service object is called back as a typed proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "rich.h"
#include "system.h"
#include "velorin/ipc.h"
#include "velorin/service.h"

namespace velorin::e2e {
namespace {

namespace rich = velorin::test::rich;
using Bytes = std::vector<uint8_t>;

const UserIdentity kOtherUser{65533, 65531};

rich::StoreProxy findStore(ServiceManager& manager) {
    return rich::StoreProxy(manager.findService(String16("store")));
}

class GeneratedInterfaceEndToEnd : public ::testing::Test {
  protected:
    // A client of another user looks the store up.
    void SetUp() override {
        system.startServiceManagerOpenToAll();
        store = &system.startService({VELORIN_STORE_BINARY, "store"});
    }

    System system;
    ChildProcess* store = nullptr;
};

TEST_F(GeneratedInterfaceEndToEnd, EveryKindOfItemCrossesAndTheServiceSeesItsCaller) {
    const int result = runClient(system, [](ServiceManager& manager) {
        const rich::StoreProxy proxy = findStore(manager);
        bool flag = false;
        int32_t small = 0;
        int64_t large = 0;
        uint32_t positive = 0;
        uint64_t huge = 0;
        double ratio = 0;
        String16 name;
        Bytes blob;
        if (proxy.echo(true, -7, INT64_MIN, 7, UINT64_MAX, -0.25, String16("caf\xC3\xA9"), {0, 255},
                       &flag, &small, &large, &positive, &huge, &ratio, &name, &blob) != kOk)
            return 1;
        if (!flag || small != -7 || large != INT64_MIN || positive != 7 || huge != UINT64_MAX ||
            ratio != -0.25 || name != String16("caf\xC3\xA9") || blob != Bytes{0, 255})
            return 2;

        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return 3;
        const UniqueFd readEnd(fds[0]);
        const UniqueFd writeEnd(fds[1]);
        if (::write(writeEnd.get(), "through", 7) != 7)
            return 3;
        Bytes content;
        UniqueFd again;
        if (proxy.readFile(readEnd, &content, &again) != kOk ||
            std::string(content.begin(), content.end()) != "through")
            return 4;
        // The descriptor that came back is the same pipe, now this process's own.
        if (::write(writeEnd.get(), "x", 1) != 1)
            return 5;
        char byte = 0;
        if (::read(again.get(), &byte, 1) != 1 || byte != 'x')
            return 5;

        rich::Sample sample;
        sample.name = String16("first");
        sample.file = UniqueFd(::dup(readEnd.get()));
        sample.points = {{1, 2}, {3, 4}};
        sample.origin = rich::Point{5, 6};
        int32_t count = 0;
        rich::Sample got;
        if (proxy.put(sample, &count) != kOk || count != 1 || proxy.get(0, &got) != kOk)
            return 6;
        if (got.name != String16("first") || got.points.size() != 2 || got.points[1].y != 4 ||
            !got.origin || got.origin->x != 5 || !got.file)
            return 7;

        int32_t pid = 0;
        uint32_t uid = 1;
        if (proxy.whoCalls(&pid, &uid) != kOk || pid != ::getpid() || uid != ::getuid())
            return 8;
        // A reference to a service object comes back as a proxy that calls it.
        rich::StoreProxy self;
        return proxy.self(&self) == kOk && self.whoCalls(&pid, &uid) == kOk ? 0 : 9;
    });
    EXPECT_EQ(result, 0);

    // Another user's client is seen as that user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user (the rest passed)";
    }
    EXPECT_EQ(runClient(
                  system,
                  [](ServiceManager& manager) {
                      int32_t pid = 0;
                      uint32_t uid = 0;
                      const status_t status = findStore(manager).whoCalls(&pid, &uid);
                      return status == kOk && pid == ::getpid() && uid == kOtherUser.uid ? 0 : 1;
                  },
                  &kOtherUser),
              0);
}

TEST_F(GeneratedInterfaceEndToEnd, OneWayCallsArriveInOrderAndTimeLimitsHold) {
    const int result = runClient(system, [](ServiceManager& manager) {
        const rich::StoreProxy proxy = findStore(manager);
        for (const char* reason : {"first", "second", "third"}) {
            if (proxy.poke(String16(reason)) != kOk)
                return 1;
        }
        std::vector<String16> reasons;
        if (proxy.pokes(&reasons) != kOk ||
            reasons !=
                std::vector<String16>{String16("first"), String16("second"), String16("third")})
            return 2;
        // The service takes a second; the call gives up after 50 ms, and a late answer never
        // answers the next call.
        if (proxy.sleep(1000, std::chrono::milliseconds(50)) != kTimedOut)
            return 3;
        int32_t pid = 0;
        uint32_t uid = 1;
        if (proxy.whoCalls(&pid, &uid) != kOk || pid != ::getpid())
            return 4;
        return proxy.sleep(0, std::chrono::milliseconds(kStepGuard)) == kOk ? 0 : 5;
    });
    EXPECT_EQ(result, 0);
}

// The asynchronous form of generated calls: typed results in the completion (a descriptor and a
// reference among them), one-way calls in their order, and a limit that passes.
TEST_F(GeneratedInterfaceEndToEnd, AsynchronousCallsCompleteWithTypedResults) {
    const int result = runClient(system, [](ServiceManager& manager) {
        const rich::StoreProxy proxy = findStore(manager);
        // Completions run on the loop's thread; the test waits for each in turn.
        const auto await = [](std::future<int>& outcome) {
            return outcome.wait_for(std::chrono::milliseconds(kStepGuard)) ==
                           std::future_status::ready
                       ? outcome.get()
                       : -1;
        };
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
            return 1;
        const UniqueFd readEnd(pipeEnds[0]);
        const UniqueFd writeEnd(pipeEnds[1]);
        if (::write(writeEnd.get(), "through", 7) != 7)
            return 1;
        std::promise<int> read;
        std::future<int> readDone = read.get_future();
        if (proxy.readFileAsync(
                readEnd,
                [&](status_t status, Bytes& content, UniqueFd& again) {
                    read.set_value(
                        status == kOk && std::string(content.begin(), content.end()) == "through" &&
                                again.valid()
                            ? 0
                            : 2);
                }) != kOk ||
            await(readDone) != 0)
            return 2;

        std::promise<int> self;
        std::future<int> selfDone = self.get_future();
        if (proxy.selfAsync([&](status_t status, rich::StoreProxy& again) {
                int32_t pid = 0;
                uint32_t uid = 0;
                // A blocking call from the completion, on the loop's thread, reads for itself.
                self.set_value(status == kOk && again.whoCalls(&pid, &uid) == kOk ? 0 : 3);
            }) != kOk ||
            await(selfDone) != 0)
            return 3;

        for (const char* reason : {"first", "second", "third"}) {
            if (proxy.pokeAsync(String16(reason), [](status_t) {}) != kOk)
                return 4;
        }
        std::promise<int> poked;
        std::future<int> pokedDone = poked.get_future();
        if (proxy.pokesAsync([&](status_t status, std::vector<String16>& reasons) {
                poked.set_value(status == kOk &&
                                        reasons == std::vector<String16>{String16("first"),
                                                                         String16("second"),
                                                                         String16("third")}
                                    ? 0
                                    : 5);
            }) != kOk ||
            await(pokedDone) != 0)
            return 5;

        velorin::CallOptions shortLimit;
        shortLimit.limit = std::chrono::milliseconds(50);
        std::promise<int> slept;
        std::future<int> sleptDone = slept.get_future();
        if (proxy.sleepAsync(
                1000, [&](status_t status) { slept.set_value(status == kTimedOut ? 0 : 6); },
                shortLimit) != kOk ||
            await(sleptDone) != 0)
            return 6;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

// What the watcher of a client has been told.
struct Told {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<String16, int64_t>> changes;
    pid_t caller = 0;
};

class Watcher : public rich::WatcherService {
  public:
    explicit Watcher(Told* told) : told_(told) {}

  protected:
    status_t changed(const CallerInfo& caller, const String16& name, int64_t value) override {
        std::lock_guard lock(told_->mutex);
        told_->changes.emplace_back(name, value);
        told_->caller = caller.pid;
        told_->changed.notify_all();
        return kOk;
    }

  private:
    Told* const told_;
};

TEST_F(GeneratedInterfaceEndToEnd, ACallbackIsATypedServiceObjectHereAndATypedProxyThere) {
    const pid_t storePid = store->pid();
    const int result = runClient(system, [&](ServiceManager& manager) {
        const rich::StoreProxy proxy = findStore(manager);
        Told told;
        if (proxy.watch(sp<Watcher>::make(&told)) != kOk)
            return 1;
        rich::Sample sample;
        sample.name = String16("watched");
        sample.file = UniqueFd(::dup(STDERR_FILENO));
        int32_t count = 0;
        if (proxy.put(sample, &count) != kOk)
            return 2;
        std::unique_lock lock(told.mutex);
        if (!told.changed.wait_for(lock, kStepGuard, [&] { return !told.changes.empty(); }))
            return 3;
        if (told.changes[0] != std::pair(String16("watched"), int64_t{1}) ||
            told.caller != storePid)
            return 4;
        lock.unlock();
        // The service lets go of the watcher before it goes.
        return proxy.unwatch(nullptr) == kOk ? 0 : 5;
    });
    EXPECT_EQ(result, 0);
}

// The callback a client passes again is the reference the service holds already: the service
// finds it among its watchers and forgets that one alone.
TEST_F(GeneratedInterfaceEndToEnd, ACallbackPassedAgainIsTheOneTheServiceHoldsAndIsForgottenAlone) {
    const int result = runClient(system, [&](ServiceManager& manager) {
        const rich::StoreProxy proxy = findStore(manager);
        Told leaving;
        Told staying;
        const sp<Watcher> first = sp<Watcher>::make(&leaving);
        const sp<Watcher> second = sp<Watcher>::make(&staying);
        if (proxy.watch(first) != kOk || proxy.watch(second) != kOk || proxy.unwatch(first) != kOk)
            return 1;
        rich::Sample sample;
        sample.name = String16("after");
        sample.file = UniqueFd(::dup(STDERR_FILENO));
        int32_t count = 0;
        if (proxy.put(sample, &count) != kOk)
            return 2;
        std::unique_lock lock(staying.mutex);
        if (!staying.changed.wait_for(lock, kStepGuard, [&] { return !staying.changes.empty(); }))
            return 3;
        lock.unlock();
        // The watchers are told in one turn of the service: the first would have been by now.
        if (proxy.unwatch(nullptr) != kOk)
            return 4;
        std::lock_guard leftLock(leaving.mutex);
        return leaving.changes.empty() ? 0 : 5;
    });
    EXPECT_EQ(result, 0) << "1 a call failed, 2 put failed, 3 the staying watcher was not told, "
                            "5 the one forgotten was told";
}

}  // namespace
}  // namespace velorin::e2e

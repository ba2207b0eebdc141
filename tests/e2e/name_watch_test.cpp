// Name watches and waiting for a service, across real processes: the daemon, services that come
// and go, and clients of the runtime (some of them other users, or peers on the wire that never
// read).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "callback_log.h"
#include "client.h"
#include "protocol/service_manager_protocol.h"
#include "quotas.h"
#include "system.h"
#include "velorin/ipc.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

using namespace std::chrono_literals;

// Keeps the events it is told, and the name of the thread that told the last.
class EventLog : public NameObserver {
  public:
    struct Entry {
        String16 name;
        NameEvent event;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    void onNameEvent(const String16& name, NameEvent event) override {
        log_.add(Entry{name, event});
    }
    // The first `count` events, once they have come within kHandoffLimit; fewer when they have not.
    std::vector<Entry> await(size_t count) { return log_.await(count, kHandoffLimit); }
    std::vector<Entry> events() { return log_.entries(); }
    std::string thread() { return log_.thread(); }

  private:
    CallbackLog<Entry> log_;
};

using Events = std::vector<EventLog::Entry>;

class NameWatchEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { system.startServiceManager(); }

    System system;
};

// The clients that are told events run in the test's process: a child forked from a process whose
// service loop runs has no loop thread of its own.
TEST_F(NameWatchEndToEnd, RegisteredReplacedAndEndedArriveOnceEachInOrderOnTheLoopsThread) {
    const int result = runClient(system, [&](ServiceManager& manager) {
        const auto log = sp<EventLog>::make();
        if (manager.watchName("watched", log) != kOk || manager.watchName("marker", log) != kOk)
            return 1;
        if (manager.watchName("watched", log) != kInvalidOperation)
            return 2;  // it watches that name already
        ChildProcess& first = system.startTestService("watched");
        ChildProcess& second = system.startTestService("watched");  // the same user: a replacement
        second.signal(SIGKILL);
        ChildProcess& marker = system.startTestService("marker");
        // The marker's event comes after every event of the name before it: none is left to come.
        Events expected{{"watched", NameEvent::kRegistered},
                        {"watched", NameEvent::kReplaced},
                        {"watched", NameEvent::kEnded},
                        {"marker", NameEvent::kRegistered}};
        if (log->await(expected.size()) != expected)
            return 3;
        if (log->thread() != "velorin-loop")
            return 4;  // no loop was joined: the runtime's own thread tells
        if (manager.cancelNameWatch("watched", log) != kOk ||
            manager.cancelNameWatch("watched", log) != kNameNotFound)
            return 5;
        first.signal(SIGKILL);
        system.startTestService("watched");  // told to no one now
        marker.signal(SIGKILL);
        expected.push_back({"marker", NameEvent::kEnded});
        return log->await(expected.size()) == expected ? 0 : 6;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(NameWatchEndToEnd, WaitForServiceReturnsAServiceThatStartsAfterTheCallAndNullAtItsLimit) {
    WireConnection probe = WireConnection::to(system.socketPath());
    const pid_t daemon = system.serviceManager().pid();
    const size_t before = settledFootprint(daemon, probe).descriptors;
    Handoff connected;
    Handoff go;
    ClientProcess client(system, [&](ServiceManager& manager) {
        status_t status = kOk;
        if (manager.waitForService("absent", 100ms, &status) || status != kTimedOut)
            return 1;
        connected.pass();
        if (!go.take())
            return 2;
        const sp<IBinder> late = manager.waitForService("late", 20s, &status);
        if (!late || status != kOk)
            return 3;
        Parcel token;
        if (late->invoke(kTokenQueryCode, Parcel(), &token, 0) != kOk ||
            token.readString16() != String16(kTestServiceToken))
            return 4;
        // A name registered already is found at once, whatever the limit.
        return manager.waitForService("late", 0ms, &status) && status == kOk ? 0 : 5;
    });
    ASSERT_TRUE(connected.take()) << "the client did not start";
    // The client's connection, and nothing left of the wait that timed out.
    ASSERT_EQ(settledDescriptors(daemon, before + 1, probe), before + 1);
    go.pass();
    // The wait has its connection and its watch channel in the daemon: the service starts after.
    ASSERT_EQ(settledDescriptors(daemon, before + 3, probe), before + 3);
    system.startTestService("late");
    EXPECT_EQ(client.wait(), 0);
    // The service's connection and channel stay; the client's are gone.
    EXPECT_EQ(settledDescriptors(daemon, before + 2, probe), before + 2);
}

TEST_F(NameWatchEndToEnd, AWatchIsLostOnceWhenTheServiceManagerStopsAndWatchesGoOnWithTheNext) {
    const int result = runClient(system, [&](ServiceManager& manager) {
        const auto log = sp<EventLog>::make();
        if (manager.watchName("gone", log) != kOk)
            return 1;
        // Another process waits for a name over the restart: its wait is in place (its
        // connection and watch channel beside its process's connection) before the daemon stops.
        WireConnection probe = WireConnection::to(system.socketPath());
        const pid_t daemon = system.serviceManager().pid();
        const size_t before = settledFootprint(daemon, probe).descriptors;
        Handoff connected;
        ClientProcess waiter(system, [&](ServiceManager& other) {
            connected.pass();
            status_t status = kOk;
            return other.waitForService("after", 20s, &status) && status == kOk ? 0 : 1;
        });
        if (!connected.take() || settledDescriptors(daemon, before + 3, probe) != before + 3)
            return 2;
        system.stopServiceManager();
        Events expected{{"gone", NameEvent::kWatchLost}};
        if (log->await(1) != expected)
            return 3;
        if (manager.cancelNameWatch("gone", log) != kNameNotFound)
            return 4;  // a lost watch is over
        system.startServiceManager();
        system.startTestService("after");
        if (waiter.wait() != 0)
            return 5;
        // A watch made now is one of the new service manager's.
        if (manager.watchName("again", log) != kOk)
            return 6;
        system.startTestService("again");
        expected.push_back({"again", NameEvent::kRegistered});
        return log->await(expected.size()) == expected ? 0 : 7;  // the loss told once
    });
    EXPECT_EQ(result, 0);
}

// uid and gid differ from each other and from every other identity of the tests.
const UserIdentity kAttacker{60011, 60111};
const UserIdentity kNeighbour{60012, 60112};

// Events waiting in the daemon and in a watch channel's socket for a watcher that never reads
// pass their bound after this many: the socket holds no more payload than twice its send buffer
// (the kernel doubles what is set) and one write beyond.
constexpr size_t kEventsPastTheBound =
    (servicemanager::kMaxQueuedEventBytesPerWatcher +
     2 * static_cast<size_t>(servicemanager::kWatchChannelSendBufferBytes)) /
        protocol::kWatchEventFrameBytes +
    2;

// Hostile users against a root daemon: what their watches take is theirs, and the daemon serves
// everyone else meanwhile, and holds what it held before once they end.
class HostileWatchers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run clients as other users";
        }
    }
    void start(const std::vector<std::string>& arguments = {}) {
        system.startServiceManager(arguments);
        probe = WireConnection::to(system.socketPath());
        baseline = settledFootprint(system.serviceManager().pid(), probe).descriptors;
    }
    void expectNothingLeftOver() {
        EXPECT_EQ(settledDescriptors(system.serviceManager().pid(), baseline, probe), baseline);
    }

    System system;
    WireConnection probe;
    size_t baseline = 0;
};

TEST_F(HostileWatchers, AWatchOfANameTheUserMayNotLookUpIsRefusedAndSoAreItsEvents) {
    const std::string policy = system.dir().file("names.policy");
    writeFile(policy,
              "register user:60012 private.mine\n"
              "lookup group:60111 private.*\n");
    start({"--policy", policy});
    system.startTestService("private.name");
    const int allowed = runClient(
        system,
        [](ServiceManager& manager) {
            return manager.watchName("private.name", sp<EventLog>::make()) == kOk ? 0 : 1;
        },
        &kAttacker);
    EXPECT_EQ(allowed, 0) << "a member of the group the rule names";

    Handoff watching;
    Handoff changed;
    ClientProcess neighbour(
        system,
        [&](ServiceManager& manager) {
            if (manager.watchName("private.name", sp<EventLog>::make()) != kPermissionDenied)
                return 1;
            status_t status = kOk;
            if (manager.waitForService("private.name", 20s, &status) || status != kPermissionDenied)
                return 2;
            // Its own name it may watch while it holds it; once root takes it, it hears no more.
            // (The events are read on the wire: this process has no loop thread of its own.)
            WireConnection own = WireConnection::to(system.socketPath());
            UniqueFd serviceEnd;
            UniqueFd channel;
            if (own.registerName("private.mine", &serviceEnd) != kOk ||
                own.openWatchChannel(&channel) != kOk || own.watch("private.mine", 1) != kOk ||
                own.watch("open.marker", 2) != kOk)
                return 3;
            watching.pass();
            if (!changed.take())
                return 4;
            transport::FrameReader reader;
            protocol::WatchEvent event;
            if (!wire::watchEventArrives(reader, channel.get(), &event))
                return 5;
            return event == protocol::WatchEvent{2, protocol::NameChange::kRegistered} ? 0 : 6;
        },
        &kNeighbour);
    ASSERT_TRUE(watching.take()) << "the neighbour did not watch";
    system.startTestService("private.mine");  // root replaces the neighbour's registration
    system.startTestService("open.marker");
    changed.pass();
    EXPECT_EQ(neighbour.wait(), 0);
    const std::string log = system.serviceManagerLog();
    EXPECT_NE(log.find("refused watch \"private.name\" from uid 60012 "), std::string::npos) << log;
}

TEST_F(HostileWatchers, WatchesPerConnectionAndPerUserUpToTheLimitAndNotOneMoreUntilReleased) {
    start();
    constexpr size_t kFullConnections =
        servicemanager::kMaxWatchesPerUser / servicemanager::kMaxWatchesPerConnection;
    Handoff held;
    Handoff over;
    Handoff released;
    ClientProcess attacker(
        system,
        [&](ServiceManager&) {
            std::vector<WireConnection> connections;
            std::vector<UniqueFd> channels(kFullConnections + 1);
            for (size_t c = 0; c <= kFullConnections; ++c) {
                connections.push_back(WireConnection::to(system.socketPath()));
                if (connections.back().openWatchChannel(&channels[c]) != kOk)
                    return 1;
            }
            uint32_t tag = 0;
            for (size_t c = 0; c < kFullConnections; ++c) {
                for (size_t i = 0; i < servicemanager::kMaxWatchesPerConnection; ++i) {
                    if (connections[c].watch("echo", ++tag) != kOk)
                        return 2;
                }
                if (connections[c].watch("echo", ++tag) != kLimitExceeded)
                    return 3;  // one past the connection's
            }
            WireConnection& last = connections[kFullConnections];
            if (last.watch("echo", ++tag) != kLimitExceeded)
                return 4;  // one past the user's
            held.pass();
            if (!over.take())
                return 5;
            // The end of a connection ends its channel, and gives back its watches first.
            connections.front().close();
            if (!endOfStream(channels.front().get()))
                return 6;
            if (last.watch("echo", ++tag) != kOk)
                return 7;
            released.pass();
            return 0;
        },
        &kAttacker);
    ASSERT_TRUE(held.take()) << "the attacker did not fill its watches";
    // Meanwhile the others' watches are theirs.
    const auto watchesOnce = [](ServiceManager& manager) {
        return manager.watchName("echo", sp<EventLog>::make()) == kOk ? 0 : 1;
    };
    EXPECT_EQ(ClientProcess(system, watchesOnce, &kNeighbour).wait(), 0);
    EXPECT_EQ(ClientProcess(system, watchesOnce).wait(), 0) << "root";
    over.pass();
    EXPECT_TRUE(released.take()) << "an ended connection did not give its watches back";
    EXPECT_EQ(attacker.wait(), 0);
    expectNothingLeftOver();
}

TEST_F(HostileWatchers, AWatcherThatNeverReadsLosesItsChannelAndHoldsUpNoOne) {
    start();
    Handoff attackerWatching;
    Handoff changed;
    ClientProcess attacker(
        system,
        [&](ServiceManager&) {
            WireConnection connection = WireConnection::to(system.socketPath());
            UniqueFd channel;
            if (connection.openWatchChannel(&channel) != kOk || connection.watch("busy", 1) != kOk)
                return 1;
            attackerWatching.pass();
            if (!changed.take())
                return 2;
            // What the daemon sent before it gave up, then the channel's end.
            return endOfStream(channel.get()) ? 0 : 3;
        },
        &kAttacker);
    ASSERT_TRUE(attackerWatching.take()) << "the attacker did not watch";

    // Root's watcher reads, in this process, and the changes come in batches that it reads before
    // the next: it never falls as far behind as the attacker, whatever the machine's load.
    constexpr size_t kBatch = 400;
    constexpr size_t kBatches = (kEventsPastTheBound + kBatch - 1) / kBatch;
    const int watched = runClient(system, [&](ServiceManager& manager) {
        const auto log = sp<EventLog>::make();
        if (manager.watchName("busy", log) != kOk)
            return 1;
        // Every change of the name but the first is a replacement by root, one round trip each.
        WireConnection registrar = WireConnection::to(system.socketPath());
        UniqueFd serviceEnd;
        if (registrar.registerName("busy", &serviceEnd, 1) != kOk)
            return 2;
        uint32_t tag = 1;
        for (size_t batch = 1; batch <= kBatches; ++batch) {
            for (size_t i = 0; i < kBatch; ++i) {
                if (registrar.joinName("busy", ++tag) != kOk)
                    return 3;
            }
            if (log->await(1 + batch * kBatch).size() < 1 + batch * kBatch)
                return 4;
        }
        Events expected{{"busy", NameEvent::kRegistered}};
        expected.resize(1 + kBatches * kBatch, EventLog::Entry{"busy", NameEvent::kReplaced});
        return log->events() == expected ? 0 : 5;  // every change, once, in order
    });
    EXPECT_EQ(watched, 0);
    changed.pass();
    EXPECT_EQ(attacker.wait(), 0);
    protocol::FindReply found;
    EXPECT_EQ(probe.lookUp("other", &found), kOk) << "the daemon serves on";
    EXPECT_NE(system.serviceManagerLog().find("dropped the watch channel of uid 60011 pid "),
              std::string::npos)
        << system.serviceManagerLog();
    expectNothingLeftOver();
}

}  // namespace
}  // namespace velorin::e2e

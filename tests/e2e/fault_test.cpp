// Faults the daemon and the runtime survive, with real processes: a daemon killed outright, a
// service that never answers, peers that stall mid-frame or never read, a daemon out of
// descriptors. (A service killed in the middle of a call and a daemon stopped with SIGTERM are in
// runtime_test.cpp.)
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "client.h"
#include "daemon_restart.h"
#include "protocol/service_manager_protocol.h"
#include "quotas.h"
#include "system.h"
#include "transport/frame.h"
#include "velorin/ipc.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

const String16 kTestToken(kTestServiceToken);

Parcel echoRequest(int32_t value) {
    Parcel request;
    request.writeInterfaceToken(kTestToken);
    request.writeInt32(value);
    return request;
}

// A client body that looks `name` up and has it echo a number.
int callEcho(ServiceManager& manager, const char* name) {
    const sp<IBinder> object = manager.findService(String16(name));
    if (!object)
        return 1;
    Parcel reply;
    if (object->invoke(1, echoRequest(7), &reply, 0) != kOk)
        return 2;
    return reply.readInt32() == 7 ? 0 : 3;
}

bool stillRunning(const ChildProcess& child) {
    pollfd entry{child.pidFd(), POLLIN, 0};
    return child.running() && ::poll(&entry, 1, 0) == 0;
}

class FaultEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { system.startServiceManager(); }
    pid_t daemonPid() { return system.serviceManager().pid(); }

    System system;
};

TEST_F(FaultEndToEnd, ADaemonKilledOutrightIsReplacedWhileServicesAndConnectionsCarryOn) {
    ASSERT_NO_FATAL_FAILURE(
        expectServiceAndClientOutliveTheDaemon(system, "phoenix", SIGKILL, [&](int status) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            EXPECT_TRUE(std::filesystem::exists(system.socketPath()))
                << "no one removed the socket file";
        }));

    const RunResult call = system.runTool({"call", "phoenix", "1", "i32", "5"});
    EXPECT_EQ(call.exitCode, 0) << call.err;
    EXPECT_EQ(call.out.substr(0, call.out.find('\n')), "Result: Parcel(4 bytes)");
}

TEST_F(FaultEndToEnd, AServiceThatNeverAnswersHoldsUpNoOneElse) {
    ChildProcess& hung = system.startTestService("hung");
    system.startTestService("steady", {"--echo"});
    Handoff found;
    Handoff stopped;
    ClientProcess stuck(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("hung"));
        Parcel reply;
        if (!object || object->invoke(kTokenQueryCode, Parcel(), &reply, 0) != kOk)
            return 1;
        found.pass();
        if (!stopped.take())
            return 2;
        // Blocks until the service's end: it never answers.
        return object->invoke(1, echoRequest(1), &reply, 0) == kDeadObject ? 0 : 3;
    });
    ASSERT_TRUE(found.take());
    hung.signal(SIGSTOP);
    stopped.pass();

    // Lookups, listings and calls to other services go on; the daemon still hands out
    // connections to the hung service, since it never waits on a service.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(runClient(system, [](ServiceManager& m) { return callEcho(m, "steady"); }), 0);
    }
    EXPECT_EQ(system.runTool({"check", "hung"}).out, "Service hung: found\n");
    EXPECT_EQ(runClient(system,
                        [](ServiceManager& manager) {
                            return manager.enumerateServices().size() == 2 ? 0 : 1;
                        }),
              0);
    EXPECT_EQ(system.runTool({"call", "steady", "1"}).exitCode, 0);

    hung.signal(SIGKILL);
    hung.wait();
    EXPECT_EQ(stuck.wait(), 0);
    EXPECT_EQ(system.runTool({"check", "hung"}).out, "Service hung: not found\n");
}

TEST_F(FaultEndToEnd, ClientsThatStallMidFrameHoldUpNoOne) {
    system.startTestService("steady", {"--echo"});
    WireConnection probe = WireConnection::to(system.socketPath());
    ASSERT_EQ(probe.tokenQuery(), kOk);
    const Footprint before = footprintOf(daemonPid());

    // Stalled requests of every size the daemon takes, each left unfinished.
    const auto request = [](size_t payloadBytes) {
        Parcel data = serviceManagerRequest();
        data.writeString16(String16("steady"));
        const size_t padding = payloadBytes - data.dataSize();
        data.writeBytes(std::vector<uint8_t>(padding, 0));
        return transactionBytes(protocol::kFindService, data);
    };
    const std::vector<uint8_t> small = request(128);
    const std::vector<uint8_t> largest =
        request(servicemanager::kMaxRequestBytes - sizeof(transport::FrameHeader));
    struct Stall {
        const char* what;
        std::span<const uint8_t> sent;
    };
    const Stall stalls[] = {
        {"half a header", std::span(small).first(sizeof(transport::FrameHeader) / 2)},
        {"a header alone", std::span(small).first(sizeof(transport::FrameHeader))},
        {"half a payload", std::span(small).first(small.size() / 2)},
        {"the largest request but its last byte", std::span(largest).first(largest.size() - 1)},
    };
    constexpr int kStallersOfEachKind = 16;
    std::vector<WireConnection> stallers;
    for (const Stall& stall : stalls) {
        for (int i = 0; i < kStallersOfEachKind; ++i) {
            WireConnection& staller =
                stallers.emplace_back(WireConnection::to(system.socketPath()));
            ASSERT_EQ(staller.sendBytes(stall.sent), kOk) << stall.what;
        }
    }

    EXPECT_EQ(probe.tokenQuery(), kOk);
    EXPECT_EQ(runClient(system, [](ServiceManager& m) { return callEcho(m, "steady"); }), 0);
    EXPECT_EQ(system.runTool({"check", "steady"}).out, "Service steady: found\n");
    // Each stalled request holds at most a request's worth of memory, twice over for the buffer's
    // growth.
    if (kResidentMemoryComparable) {
        EXPECT_LE(footprintOf(daemonPid()).residentKiB,
                  before.residentKiB + kResidentToleranceKiB +
                      stallers.size() * 2 * servicemanager::kMaxRequestBytes / 1024);
    }

    stallers.clear();
    EXPECT_EQ(settledDescriptors(daemonPid(), before.descriptors, probe), before.descriptors);
}

TEST_F(FaultEndToEnd, ClientsThatNeverReadTheirRepliesHoldUpNoOne) {
    system.startTestService("steady", {"--echo"});
    ChildProcess& echo = system.startTestService("echo", {"--echo"});
    WireConnection daemonProbe = WireConnection::to(system.socketPath());
    WireConnection echoProbe;
    ASSERT_EQ(daemonProbe.find("echo", &echoProbe), kOk);

    constexpr size_t kLargeRequestBytes = 1u << 20;
    Parcel large = echoRequest(0);
    large.writeBytes(std::vector<uint8_t>(kLargeRequestBytes, 0x5a));
    struct Target {
        const char* what;
        pid_t pid;
        WireConnection* probe;
        std::vector<uint8_t> request;
        size_t replyBytes;  // the largest reply it may hold back
        Footprint before;   // taken while nothing else is going on
    };
    const Target targets[] = {
        {"the daemon", daemonPid(), &daemonProbe, transactionBytes(kTokenQueryCode, Parcel()),
         protocol::kListPageBytes, footprintOf(daemonPid())},
        {"a service", echo.pid(), &echoProbe, transactionBytes(1, large), kLargeRequestBytes,
         footprintOf(echo.pid())},
    };
    // Far more than any socket buffers hold: the flood must stop long before.
    constexpr size_t kFloodBytes = 256u << 20;
    for (const Target& target : targets) {
        SCOPED_TRACE(target.what);
        const Footprint& before = target.before;
        WireConnection greedy;
        if (target.pid == daemonPid()) {
            greedy = WireConnection::to(system.socketPath());
        } else {
            UniqueFd socket;
            uint64_t handle = 0;
            ASSERT_EQ(daemonProbe.find("echo", &socket, &handle), kOk);
            greedy = WireConnection(std::move(socket), handle);
        }
        size_t flooded = 0;
        size_t offset = 0;  // into the request being sent, which may go in parts
        while (flooded < kFloodBytes) {
            const ssize_t sent =
                ::send(greedy.fd(), target.request.data() + offset, target.request.size() - offset,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent <= 0)
                break;
            flooded += static_cast<size_t>(sent);
            offset = (offset + static_cast<size_t>(sent)) % target.request.size();
        }
        EXPECT_LT(flooded, kFloodBytes) << "it stops reading a client whose replies wait";

        EXPECT_EQ(target.probe->tokenQuery(), kOk);
        // From processes of their own, whose connections end with them.
        EXPECT_EQ(
            ClientProcess(system, [](ServiceManager& m) { return callEcho(m, "steady"); }).wait(),
            0);
        EXPECT_EQ(
            ClientProcess(system, [](ServiceManager& m) { return callEcho(m, "echo"); }).wait(), 0);
        // It holds a reply and a request of the greedy client at most (and the connections of
        // the clients just run, which it may not have closed yet).
        if (kResidentMemoryComparable) {
            EXPECT_LE(footprintOf(target.pid).residentKiB,
                      before.residentKiB + kResidentToleranceKiB +
                          (2 * target.replyBytes + target.request.size()) / 1024);
        }

        greedy.close();
        EXPECT_EQ(settledDescriptors(target.pid, before.descriptors, *target.probe),
                  before.descriptors);
    }
}

TEST(FaultAtTheDescriptorLimit, TheDaemonRefusesConnectionsAndGoesOn) {
    // Only root's connections reach the limit: the daemon keeps the descriptors nearest it for
    // root (kRootReserveDescriptors), so that below it another user's are refused first.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the descriptors nearest the daemon's limit are root's";
    }
    // Room for the daemon's own descriptors, one registration, and a few clients.
    constexpr rlim_t kDescriptorLimit = 24;
    System system;
    system.startServiceManager({}, kDescriptorLimit);
    system.startTestService("steady", {"--echo"});
    const pid_t daemon = system.serviceManager().pid();
    WireConnection probe = WireConnection::to(system.socketPath());
    ASSERT_EQ(probe.tokenQuery(), kOk);
    const size_t baseline = footprintOf(daemon).descriptors;

    std::vector<WireConnection> held;
    status_t refusal = kOk;
    while (refusal == kOk && held.size() < kDescriptorLimit) {
        WireConnection connection = WireConnection::to(system.socketPath());
        ASSERT_TRUE(connection.valid()) << "the kernel queues connections for the daemon";
        refusal = connection.tokenQuery();
        if (refusal == kOk) {
            held.push_back(std::move(connection));
        } else {
            EXPECT_TRUE(connection.peerClosed());
        }
    }
    EXPECT_EQ(refusal, kNoMemory) << statusName(refusal);
    EXPECT_FALSE(held.empty());
    EXPECT_TRUE(stillRunning(system.serviceManager()));

    // A lookup needs two descriptors for the new connection: refused, and the client stays.
    UniqueFd connection;
    EXPECT_EQ(probe.find("steady", &connection), kNoMemory);
    EXPECT_EQ(probe.tokenQuery(), kOk);
    // Logged before the daemon served the round trips above.
    EXPECT_NE(system.serviceManagerLog().find("out of file descriptors"), std::string::npos);

    held.resize(held.size() / 2);
    EXPECT_EQ(system.runTool({"check", "steady"}).out, "Service steady: found\n");
    EXPECT_EQ(runClient(system, [](ServiceManager& m) { return callEcho(m, "steady"); }), 0);
    held.clear();
    EXPECT_EQ(settledDescriptors(daemon, baseline, probe), baseline);
    EXPECT_TRUE(stillRunning(system.serviceManager()));
}

}  // namespace
}  // namespace velorin::e2e

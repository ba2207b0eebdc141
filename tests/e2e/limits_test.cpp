// Every named limit at its edge, with real processes: what is at the limit works, what passes it
// is refused with a status that says so, and the process that refused holds nothing more after.
// Memory is compared after a first round of the same work (see kResidentToleranceKiB).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client.h"
#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "quotas.h"
#include "system.h"
#include "transport/frame.h"
#include "transport/socket.h"
#include "velorin/ipc.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

const String16 kSlow("slow");

const String16 kTestToken(kTestServiceToken);

Parcel echoRequest() {
    Parcel data;
    data.writeInterfaceToken(kTestToken);
    return data;
}

// A request to the echo service of exactly `payloadBytes`: its token, then filler.
Parcel echoRequestOfSize(size_t payloadBytes) {
    Parcel data = echoRequest();
    data.writeBytes(std::vector<uint8_t>(payloadBytes - data.dataSize(), 0x5a));
    return data;
}

// `count` connections to send: the kept ends stay here to show when the receiver closes them.
struct SentEnds {
    std::vector<UniqueFd> kept;
    std::vector<UniqueFd> sent;
};
SentEnds socketPairs(size_t count) {
    SentEnds ends;
    for (size_t i = 0; i < count; ++i) {
        UniqueFd kept;
        UniqueFd sent;
        EXPECT_EQ(transport::makeSocketPair(&kept, &sent), kOk);
        ends.kept.push_back(std::move(kept));
        ends.sent.push_back(std::move(sent));
    }
    return ends;
}

class LimitsEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        system.startServiceManager();
        probe = WireConnection::to(system.socketPath());
        ASSERT_EQ(probe.tokenQuery(), kOk);
    }
    pid_t daemonPid() { return system.serviceManager().pid(); }
    size_t settledDaemonDescriptors(size_t expected) {
        return settledDescriptors(daemonPid(), expected, probe);
    }
    // Runs `work` twice, handing it the daemon's descriptors before the first round; what it
    // opens ends with it. After each round the daemon holds those descriptors again, and after
    // the second no more memory than after the first.
    void expectTwoRoundsLeaveTheDaemonAsBefore(const std::function<void(size_t)>& work) {
        const size_t descriptorsBefore = settledFootprint(daemonPid(), probe).descriptors;
        Footprint afterFirstRound;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            work(descriptorsBefore);
            if (HasFatalFailure())
                return;
            EXPECT_EQ(settledDaemonDescriptors(descriptorsBefore), descriptorsBefore);
            if (round == 0) {
                afterFirstRound = footprintOf(daemonPid());
            }
        }
        if (kResidentMemoryComparable) {
            EXPECT_LE(footprintOf(daemonPid()).residentKiB,
                      afterFirstRound.residentKiB + kResidentToleranceKiB);
        }
    }

    System system;
    WireConnection probe;  // to the daemon
};

TEST_F(LimitsEndToEnd, RequestSizeAtTheDaemonsLimitIsServedAndOneBytePastIsRefused) {
    system.startTestService("target");
    const size_t baseline = settledFootprint(daemonPid(), probe).descriptors;
    Parcel data = serviceManagerRequest();
    data.writeString16(String16("target"));
    const size_t padding =
        servicemanager::kMaxRequestBytes - sizeof(transport::FrameHeader) - data.dataSize();
    data.writeBytes(std::vector<uint8_t>(padding, 0));  // the daemon reads the name alone
    const std::vector<uint8_t> atLimit = transactionBytes(protocol::kFindService, data);
    ASSERT_EQ(atLimit.size(), servicemanager::kMaxRequestBytes);
    std::vector<uint8_t> pastLimit = atLimit;
    pastLimit.push_back(0);
    transport::FrameHeader header;
    std::memcpy(&header, pastLimit.data(), sizeof(header));
    ++header.payloadSize;
    std::memcpy(pastLimit.data(), &header, sizeof(header));

    {
        WireConnection client = WireConnection::to(system.socketPath());
        ASSERT_EQ(client.sendBytes(atLimit), kOk);
        transport::Frame reply;
        ASSERT_EQ(client.receive(&reply), kOk);
        EXPECT_EQ(reply.header.status, kOk);
        EXPECT_TRUE(reply.descriptors.empty()) << "a lookup brings no descriptor";
        EXPECT_FALSE(reply.payload.empty());
    }
    {
        WireConnection client = WireConnection::to(system.socketPath());
        ASSERT_EQ(client.sendBytes(pastLimit), kOk);
        transport::Frame reply;
        ASSERT_EQ(client.receive(&reply), kOk);
        EXPECT_EQ(reply.header.status, kTooLarge);
        EXPECT_TRUE(client.peerClosed());
    }
    EXPECT_EQ(settledDaemonDescriptors(baseline), baseline);
}

TEST_F(LimitsEndToEnd, MessageSizeAtTheTransportsLimitTravelsAndPastItIsRefused) {
    ChildProcess& echo = system.startTestService("echo", {"--echo"});
    WireConnection serviceProbe;
    ASSERT_EQ(probe.find("echo", &serviceProbe), kOk);
    sp<IBinder> object;
    ASSERT_EQ(probe.find("echo", &object), kOk);
    Parcel reply;
    ASSERT_EQ(object->invoke(kTokenQueryCode, Parcel(), &reply, 0), kOk);
    const size_t baseline = settledFootprint(echo.pid(), serviceProbe).descriptors;

    const Parcel atLimit = echoRequestOfSize(transport::kMaxPayloadBytes);
    ASSERT_EQ(atLimit.dataSize(), transport::kMaxPayloadBytes);
    const size_t tokenBytes = echoRequest().dataSize();
    ASSERT_EQ(object->invoke(1, atLimit, &reply, 0), kOk);
    EXPECT_EQ(reply.dataSize(), transport::kMaxPayloadBytes - tokenBytes);

    // One more item does not fit: the parcel says so, and nothing is sent.
    Parcel pastLimit = echoRequestOfSize(transport::kMaxPayloadBytes);
    EXPECT_EQ(pastLimit.writeInt32(1), kTooLarge);
    EXPECT_EQ(object->invoke(1, pastLimit, &reply, 0), kTooLarge);
    EXPECT_EQ(object->invoke(1, atLimit, &reply, 0), kOk) << "the connection goes on";

    // A peer that claims a larger frame anyway loses its connection, and no one else does.
    UniqueFd raw;
    ASSERT_EQ(probe.find("echo", &raw), kOk);
    WireConnection oversized(std::move(raw));
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
    header.payloadSize = static_cast<uint32_t>(transport::kMaxPayloadBytes) + 1;
    ASSERT_EQ(
        oversized.sendBytes(std::span(reinterpret_cast<const uint8_t*>(&header), sizeof(header))),
        kOk);
    EXPECT_TRUE(oversized.peerClosed());
    oversized.close();
    Parcel small;
    small.writeInterfaceToken(kTestToken);
    EXPECT_EQ(object->invoke(1, small, &reply, 0), kOk);
    EXPECT_EQ(settledDescriptors(echo.pid(), baseline, serviceProbe), baseline);
}

TEST_F(LimitsEndToEnd, DescriptorsPerMessageAtTheLimitTravelAndPastItAreRefusedAndClosed) {
    ChildProcess& echo = system.startTestService("echo");
    sp<IBinder> object;
    ASSERT_EQ(probe.find("echo", &object), kOk);
    Parcel tokenReply;
    ASSERT_EQ(object->invoke(kTokenQueryCode, Parcel(), &tokenReply, 0), kOk);
    WireConnection serviceProbe;
    ASSERT_EQ(probe.find("echo", &serviceProbe), kOk);
    const size_t serviceBaseline = settledFootprint(echo.pid(), serviceProbe).descriptors;
    const size_t daemonBaseline = settledFootprint(daemonPid(), probe).descriptors;

    {
        SentEnds ends = socketPairs(transport::kMaxDescriptorsPerFrame);
        Parcel request = echoRequest();
        for (UniqueFd& end : ends.sent) {
            ASSERT_EQ(ParcelTransport::writeConnection(request, std::move(end)), kOk);
        }
        Parcel reply;
        EXPECT_EQ(object->invoke(1, request, &reply, 0), kOk);
        request.clear();
        for (const UniqueFd& kept : ends.kept) {
            EXPECT_TRUE(endOfStream(kept.get())) << "the service closes what it did not keep";
        }
    }
    {
        SentEnds ends = socketPairs(transport::kMaxDescriptorsPerFrame + 1);
        Parcel request = echoRequest();
        for (size_t i = 0; i < transport::kMaxDescriptorsPerFrame; ++i) {
            ASSERT_EQ(ParcelTransport::writeConnection(request, std::move(ends.sent[i])), kOk);
        }
        EXPECT_EQ(ParcelTransport::writeConnection(request, std::move(ends.sent.back())),
                  kTooLarge);
        Parcel reply;
        EXPECT_EQ(object->invoke(1, request, &reply, 0), kTooLarge);
    }

    // A peer that sends more anyway, to a service or to the daemon, is disconnected, and every
    // descriptor it sent is closed.
    struct Target {
        const char* what;
        WireConnection connection;
    };
    UniqueFd raw;
    uint64_t handle = 0;
    ASSERT_EQ(probe.find("echo", &raw, &handle), kOk);
    Target targets[] = {
        {"the service", WireConnection(std::move(raw), handle)},
        {"the daemon", WireConnection::to(system.socketPath())},
    };
    for (Target& target : targets) {
        SCOPED_TRACE(target.what);
        SentEnds ends = socketPairs(transport::kMaxDescriptorsPerFrame + 1);
        std::vector<int> descriptors;
        for (const UniqueFd& end : ends.sent) {
            descriptors.push_back(end.get());
        }
        transport::FrameHeader header;
        header.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
        header.code = kTokenQueryCode;
        header.descriptorCount = static_cast<uint32_t>(descriptors.size());
        ASSERT_EQ(
            target.connection.sendBytes(
                std::span(reinterpret_cast<const uint8_t*>(&header), sizeof(header)), descriptors),
            kOk);
        ends.sent.clear();
        EXPECT_TRUE(target.connection.peerClosed());
        for (const UniqueFd& kept : ends.kept) {
            EXPECT_TRUE(endOfStream(kept.get()));
        }
        target.connection.close();
    }
    object.clear();
    EXPECT_EQ(settledDescriptors(echo.pid(), serviceBaseline - 1, serviceProbe),
              serviceBaseline - 1)
        << "only the object's own connection is gone";
    EXPECT_EQ(settledDaemonDescriptors(daemonBaseline), daemonBaseline);
}

TEST_F(LimitsEndToEnd, NamesPerConnectionUpToTheLimitAndNotOneMore) {
    // Each name has a channel, and a user other than root may hold far fewer channels
    // (kMaxChannelsPerUser) than one connection may hold names.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: another user's channels end long before a connection's names";
    }
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // This process holds the service end of each registration's channel, and the daemon the other.
    if (limit.rlim_cur < servicemanager::kMaxNamesPerConnection + 64) {
        GTEST_SKIP() << "RLIMIT_NOFILE " << limit.rlim_cur << " is too low for "
                     << servicemanager::kMaxNamesPerConnection << " names";
    }
    ASSERT_NO_FATAL_FAILURE(expectTwoRoundsLeaveTheDaemonAsBefore([&](size_t) {
        WireConnection registrar = WireConnection::to(system.socketPath());
        std::vector<UniqueFd> channels(servicemanager::kMaxNamesPerConnection);
        for (size_t i = 0; i < channels.size(); ++i) {
            ASSERT_EQ(registrar.registerName(String16("n." + std::to_string(i)), &channels[i]), kOk)
                << i;
        }
        UniqueFd refused;
        EXPECT_EQ(registrar.registerName("one.more", &refused), kLimitExceeded);
        // Another connection may go on; the limit is per connection.
        WireConnection other = WireConnection::to(system.socketPath());
        UniqueFd otherChannel;
        EXPECT_EQ(other.registerName("one.more", &otherChannel), kOk);
        EXPECT_EQ(runClient(system,
                            [](ServiceManager& manager) {
                                const size_t names = manager.enumerateServices().size();
                                return names == servicemanager::kMaxNamesPerConnection + 1 ? 0 : 1;
                            }),
                  0);

        // Registrations end with their channels, and take all they held with them.
        channels.clear();
        otherChannel.reset();
        registrar.close();
        other.close();
    }));
    EXPECT_EQ(system.runTool({"list"}).out, "Found 0 services:\n");
}

TEST_F(LimitsEndToEnd, ConnectionsPerUserUpToTheLimitAndNotOneMore) {
    // Nothing else connects as this user here: the probe and the held connections are all.
    ASSERT_NO_FATAL_FAILURE(expectTwoRoundsLeaveTheDaemonAsBefore([&](size_t descriptorsBefore) {
        std::vector<WireConnection> held;
        while (held.size() + 1 < servicemanager::kMaxConnectionsPerUser) {
            WireConnection& connection = held.emplace_back(WireConnection::to(system.socketPath()));
            ASSERT_EQ(connection.tokenQuery(), kOk) << held.size();
        }
        WireConnection refused = WireConnection::to(system.socketPath());
        EXPECT_EQ(refused.tokenQuery(), kLimitExceeded);
        EXPECT_TRUE(refused.peerClosed());

        // A connection that ends makes room for another.
        held.pop_back();
        EXPECT_EQ(settledDaemonDescriptors(descriptorsBefore + held.size()),
                  descriptorsBefore + held.size());
        WireConnection& another = held.emplace_back(WireConnection::to(system.socketPath()));
        EXPECT_EQ(another.tokenQuery(), kOk);
    }));
    EXPECT_NE(system.serviceManagerLog().find("too many connections of this user"),
              std::string::npos);
}

// A service that does not read: a lookup sends it nothing, so one user's lookups of it are
// answered however many there are (more than any count of tickets a service might keep), and
// another user's go on; once the service reads again, every reference handed out is served.
TEST_F(LimitsEndToEnd, LookupsOfAServiceThatDoesNotReadAreAnsweredAndNoneIsLost) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to look the service up as other users";
    }
    ChildProcess& slow = system.startTestService("slow", {"--echo"});
    WireConnection serviceProbe;
    ASSERT_EQ(probe.find("slow", &serviceProbe), kOk);
    const size_t serviceBaseline = settledFootprint(slow.pid(), serviceProbe).descriptors;
    const size_t daemonBaseline = settledFootprint(daemonPid(), probe).descriptors;
    slow.signal(SIGSTOP);

    const UserIdentity looker{65533, 65531};
    const UserIdentity other{65532, 65530};
    Handoff filled;
    Handoff resumed;
    ClientProcess holder(
        system,
        [&](ServiceManager& manager) {
            constexpr size_t kEnough = 5000;
            std::vector<sp<IBinder>> promised;
            status_t status = kOk;
            while (promised.size() < kEnough) {
                sp<IBinder> object = manager.findService(kSlow, &status);
                if (!object)
                    break;
                promised.push_back(object);
            }
            if (status != kOk)
                return 1;
            if (promised.size() < kEnough)
                return 2;
            filled.pass();
            if (!resumed.take())
                return 3;
            // Every reference the daemon handed out is served.
            for (size_t i = 0; i < promised.size(); ++i) {
                Parcel request;
                request.writeInterfaceToken(kTestToken);
                request.writeInt32(static_cast<int32_t>(i));
                Parcel reply;
                if (promised[i]->invoke(1, request, &reply, 0) != kOk ||
                    reply.readInt32() != static_cast<int32_t>(i))
                    return 4;
            }
            return 0;
        },
        &looker);
    ASSERT_TRUE(filled.take()) << "the looker's lookups were not all answered";
    // Another user is not held back by what this one did.
    EXPECT_EQ(runClient(
                  system,
                  [](ServiceManager& manager) {
                      status_t found = kUnknownError;
                      return manager.findService(kSlow, &found) && found == kOk ? 0 : 1;
                  },
                  &other),
              0);
    slow.signal(SIGCONT);
    resumed.pass();
    EXPECT_EQ(holder.wait(), 0) << "1, 2: a lookup refused; 4: a reference not served";

    EXPECT_EQ(settledDaemonDescriptors(daemonBaseline), daemonBaseline);
    EXPECT_EQ(settledDescriptors(slow.pid(), serviceBaseline, serviceProbe), serviceBaseline);
}

}  // namespace
}  // namespace velorin::e2e

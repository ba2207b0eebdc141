// A service against a local user of another uid who means it harm: one who fills its descriptor
// table, one who keeps large requests' connections idle, and a service manager that hangs. Each
// runs as a real process of its own; root's calls must go on throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client.h"
#include "parcel/parcel_transport.h"
#include "system.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "velorin/ipc.h"
#include "velorin/service.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

const UserIdentity kAttacker{65534, 65532};
const String16 kTestToken(kTestServiceToken);
constexpr auto kAnswerGuard = std::chrono::seconds(20);

// Lookups the attacker makes: more connections than one user may hold.
constexpr size_t kAttackerLookups = kDefaultMaxConnectionsPerUser + 36;
// Descriptors a connection may hold ahead of their frames.
constexpr size_t kParkedPerConnection = transport::FrameReader::kMaxQueuedDescriptors;

Parcel echoRequest(int32_t value) {
    Parcel request;
    request.writeInterfaceToken(kTestToken);
    request.writeInt32(value);
    return request;
}

// One call on `service` that must be answered within kAnswerGuard with the number it sent.
::testing::AssertionResult echoes(WireConnection& service, int32_t value) {
    if (service.send(1, echoRequest(value)) != kOk) {
        return ::testing::AssertionFailure() << "the call could not be sent";
    }
    pollfd entry{service.fd(), POLLIN, 0};
    const auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerGuard);
    if (::poll(&entry, 1, static_cast<int>(guard.count())) != 1) {
        return ::testing::AssertionFailure() << "the service did not answer a call on a connection "
                                                "it already had";
    }
    transport::Frame reply;
    Parcel data;
    if (service.receive(&reply) != kOk ||
        ParcelTransport::setData(data, reply.payload, {}) != kOk || data.readInt32() != value) {
        return ::testing::AssertionFailure() << "the answer was not the number sent";
    }
    return ::testing::AssertionSuccess();
}

// Leaves `count` descriptors (at most kParkedPerConnection) in the service on `connection`: the
// start of a frame that declares some and never comes whole, then more beside its next byte.
void parkDescriptors(WireConnection& connection, int descriptor, size_t count) {
    const size_t first = std::min(count, transport::kMaxDescriptorsPerFrame);
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
    header.code = 1;
    header.payloadSize = 64;
    header.descriptorCount = static_cast<uint32_t>(first);
    std::vector<uint8_t> start(sizeof(header) + 1);
    std::memcpy(start.data(), &header, sizeof(header));
    connection.sendBytes(start, std::vector<int>(first, descriptor));
    if (count > first) {
        const uint8_t next = 0;
        connection.sendBytes(std::span(&next, 1), std::vector<int>(count - first, descriptor));
    }
}

class HostileUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the attacker as another user";
        }
        system.startServiceManager();
    }

    // Starts the echo service `name`, under `descriptorLimit` when it is not 0.
    ChildProcess& startEcho(const std::string& name, rlim_t descriptorLimit = 0) {
        return system.startService({VELORIN_TEST_SERVICE_BINARY, name, "--echo"}, nullptr,
                                   descriptorLimit);
    }

    WireConnection connectAsRoot(const std::string& name) {
        WireConnection manager = WireConnection::to(system.socketPath());
        UniqueFd socket;
        uint64_t handle = 0;
        EXPECT_EQ(manager.find(String16(name.c_str()), &socket, &handle), kOk)
            << "root's lookup of " << name;
        return WireConnection(std::move(socket), handle);
    }

    // Runs the attacker: kAttackerLookups lookups of `name`, each connection kept, and `parked`
    // descriptors parked on them, as many on each as one may hold. `during` runs while the
    // attacker holds them all.
    void attackDescriptors(const std::string& name, size_t parked,
                           const std::function<void()>& during) {
        Handoff holding;
        Handoff release;
        ClientProcess attacker(
            system,
            [&](ServiceManager&) {
                int ends[2] = {-1, -1};
                if (::pipe2(ends, O_CLOEXEC) != 0) {
                    return 2;
                }
                const UniqueFd readEnd(ends[0]);
                const UniqueFd writeEnd(ends[1]);
                WireConnection manager = WireConnection::to(system.socketPath());
                std::vector<WireConnection> held;
                size_t toPark = parked;
                for (size_t i = 0; i < kAttackerLookups; ++i) {
                    UniqueFd socket;
                    if (manager.find(String16(name.c_str()), &socket) != kOk) {
                        continue;
                    }
                    held.emplace_back(std::move(socket));
                    const size_t here = std::min(toPark, kParkedPerConnection);
                    if (here > 0) {
                        parkDescriptors(held.back(), writeEnd.get(), here);
                        toPark -= here;
                    }
                }
                holding.pass();
                return release.take() ? 0 : 1;
            },
            &kAttacker);
        ASSERT_TRUE(holding.take()) << "the attacker did not get to hold its connections";
        during();
        release.pass();
        EXPECT_EQ(attacker.wait(), 0);
    }

    System system;
};

// Attack: fill a root service's descriptor table from another uid, so that the next offer on its
// registration channel comes without its connection. The service drops that offer and keeps its
// name; it never takes its own shortage for the service manager ending the registration.
TEST_F(HostileUser, AServiceOutOfDescriptorsKeepsItsName) {
    if (!kRunsOutOfDescriptorsCleanly) {
        GTEST_SKIP() << "a sanitized process cannot run out of descriptors";
    }
    constexpr rlim_t kTightLimit = 256;
    const ChildProcess& victim = startEcho("victim", kTightLimit);
    WireConnection before = connectAsRoot("victim");
    ASSERT_TRUE(echoes(before, 1));
    // Parked descriptors take all but a few places; the attacker's connections take the rest.
    const size_t free = kTightLimit - settledFootprint(victim.pid(), before).descriptors;
    constexpr size_t kLeftForConnections = 24;
    ASSERT_GT(free, kLeftForConnections);

    attackDescriptors("victim", free - kLeftForConnections, [&] {
        EXPECT_TRUE(echoes(before, 2)) << "root's connection made before the attack";
        // Root's own lookups find the table full too; they only have to leave the name alone.
        WireConnection manager = WireConnection::to(system.socketPath());
        for (int i = 0; i < 8; ++i) {
            protocol::FindReply found;
            EXPECT_EQ(manager.lookUp(String16("victim"), &found), kOk);
            UniqueFd socket;
            EXPECT_EQ(manager.connect(found.process, &socket), kOk);
        }
        EXPECT_TRUE(echoes(before, 3));
    });

    const std::string log = system.serviceLog(0);
    EXPECT_NE(log.find("out of descriptors: a caller's connection was lost"), std::string::npos)
        << "the attack never filled the table:\n"
        << log;
    EXPECT_EQ(log.find("ended the registration"), std::string::npos) << log;
    WireConnection after = connectAsRoot("victim");
    ASSERT_TRUE(after.valid()) << "the name went elsewhere, or nowhere:\n" << log;
    EXPECT_TRUE(echoes(after, 4));
    EXPECT_TRUE(echoes(before, 5));
    EXPECT_EQ(footprintOf(victim.pid()).descriptors,
              settledFootprint(victim.pid(), after).descriptors);
}

// Attack: the same, against a service with room for one user's worth of connections and parked
// descriptors. The user's connections past the bound are closed at once; root looks the service
// up and calls it throughout, and the service holds no more than the bound allows.
TEST_F(HostileUser, OneUsersConnectionsAreBoundedAndRootsCallsGoOn) {
    constexpr size_t kOneUsersWorth = kDefaultMaxConnectionsPerUser * (1 + kParkedPerConnection);
    constexpr rlim_t kRoomForOneUser = kOneUsersWorth + 256;
    const ChildProcess& victim = startEcho("victim", kRoomForOneUser);
    WireConnection probe = connectAsRoot("victim");
    const size_t baseline = settledFootprint(victim.pid(), probe).descriptors;

    attackDescriptors("victim", kAttackerLookups * kParkedPerConnection, [&] {
        // The attacker's last lookups are answered before their offers reach the service, which
        // takes each offer's descriptor in and, past the bound, closes it: a count taken now
        // could see one on its way out. All offers come in the order of their lookups, on the
        // service's one registration channel, so once root's later lookup is served on its
        // connection, every offer the attacker caused has been taken or closed.
        WireConnection last = connectAsRoot("victim");
        const size_t held = settledFootprint(victim.pid(), last).descriptors - 1;  // less `last`
        EXPECT_LE(held, baseline + kOneUsersWorth);
        EXPECT_GT(held, baseline) << "the attack did not take place";
        for (int i = 0; i < 8; ++i) {
            WireConnection fresh = connectAsRoot("victim");
            EXPECT_TRUE(echoes(fresh, i)) << "root's lookup during the attack";
        }
    });

    EXPECT_TRUE(echoes(probe, 9));
    EXPECT_EQ(settledDescriptors(victim.pid(), baseline, probe), baseline)
        << "the attacker's connections outlived it";
    EXPECT_NE(system.serviceLog(0).find("refused a connection: its user holds as many as one may"),
              std::string::npos);
}

// A user's connections to a service up to its bound, and one past it; a connection the service
// itself ends (here for a malformed frame) gives its user the slot back, and the same user
// connects and calls again.
TEST_F(HostileUser, AConnectionTheServiceEndsGivesItsUserSlotBack) {
    startEcho("victim");
    const int result = runClient(
        system,
        [&](ServiceManager&) {
            WireConnection manager = WireConnection::to(system.socketPath());
            const auto lookUp = [&](WireConnection* service) {
                UniqueFd socket;
                uint64_t handle = 0;
                const status_t status = manager.find(String16("victim"), &socket, &handle);
                *service = WireConnection(std::move(socket), handle);
                return status == kOk && service->valid();
            };
            std::vector<WireConnection> held(kDefaultMaxConnectionsPerUser);
            for (size_t i = 0; i < held.size(); ++i) {
                if (!lookUp(&held[i]) || !echoes(held[i], static_cast<int32_t>(i))) {
                    return 1;  // within the bound
                }
            }
            WireConnection pastTheBound;
            if (lookUp(&pastTheBound)) {
                return 2;  // the service closes what passes the bound, before any claim on it
            }
            const uint8_t garbage[sizeof(transport::FrameHeader)] = {0xff, 0xff, 0xff, 0xff};
            if (held[0].sendBytes(garbage) != kOk || !endOfStream(held[0].fd())) {
                return 3;  // the service ends a connection that sends a malformed frame
            }
            WireConnection again;
            if (!lookUp(&again) || !echoes(again, -1)) {
                return 4;  // that connection's slot came back
            }
            return echoes(held[1], 1) ? 0 : 5;
        },
        &kAttacker);
    EXPECT_EQ(result, 0);
}

// Attack: send large requests on several connections from another uid and keep them open, idle.
// The room each request took goes back once it is served.
TEST_F(HostileUser, IdleConnectionsGiveBackTheRoomOfLargeRequests) {
    if (!kResidentMemoryComparable) {
        GTEST_SKIP() << "resident memory tells nothing under AddressSanitizer";
    }
    constexpr size_t kConnections = 8;
    constexpr size_t kRequestBytes = transport::kMaxPayloadBytes - 1024;
    // Page-rounded bookkeeping of each idle connection: its socket, reader and writer.
    constexpr size_t kIdleConnectionKiB = 64;
    const ChildProcess& service = system.startService({VELORIN_TEST_SERVICE_BINARY, "roomy"});
    WireConnection probe = connectAsRoot("roomy");

    auto largeRequests = [&](size_t connections, Handoff& sent, Handoff& release) {
        return ClientProcess(
            system,
            [&, connections](ServiceManager&) {
                Parcel request;
                request.writeInterfaceToken(kTestToken);
                request.writeBytes(std::vector<uint8_t>(kRequestBytes, 0x5a));
                WireConnection manager = WireConnection::to(system.socketPath());
                std::vector<WireConnection> held;
                for (size_t i = 0; i < connections; ++i) {
                    WireConnection& connection = held.emplace_back();
                    Parcel reply;
                    if (manager.find(String16("roomy"), &connection) != kOk ||
                        connection.transact(1, request, &reply) != kOk) {
                        return 1;
                    }
                }
                sent.pass();
                return release.take() ? 0 : 2;
            },
            &kAttacker);
    };
    {
        // A first round, so that what the allocator keeps for reuse is in the baseline.
        Handoff sent;
        Handoff release;
        ClientProcess warmUp = largeRequests(1, sent, release);
        ASSERT_TRUE(sent.take());
        release.pass();
        ASSERT_EQ(warmUp.wait(), 0);
    }
    const Footprint before = settledFootprint(service.pid(), probe);
    Handoff sent;
    Handoff release;
    ClientProcess attacker = largeRequests(kConnections, sent, release);
    ASSERT_TRUE(sent.take()) << "the attacker's requests were not all served";
    const Footprint during = settledFootprint(service.pid(), probe);
    EXPECT_LE(during.residentKiB,
              before.residentKiB + kResidentToleranceKiB + kConnections * kIdleConnectionKiB);
    release.pass();
    EXPECT_EQ(attacker.wait(), 0);
}

// A new service manager that accepts the service's connection and never answers must not hold up
// the service: re-registration waits on a thread of its own, and the connections the service
// already had are served meanwhile.
// Attack: a raw peer of another uid on its own connection to a root service names an object it
// was never given, claims a ticket it made up, and releases more than it holds. It gets a clear
// status for the first two and loses its connection for the third; nothing else it does reaches
// another caller's objects, and root's calls go on throughout.
TEST_F(HostileUser, APeerThatNamesObjectsItWasNotGivenLosesOnlyItsOwnCalls) {
    startEcho("victim");
    WireConnection root = connectAsRoot("victim");
    ASSERT_TRUE(echoes(root, 1));
    const int attack = runClient(
        system,
        [&](ServiceManager&) {
            WireConnection manager = WireConnection::to(system.socketPath());
            UniqueFd socket;
            uint64_t handle = 0;
            if (manager.find(String16("victim"), &socket, &handle) != kOk) {
                return 1;
            }
            // Handles are per connection: a number it was not given names nothing.
            for (const uint64_t guessed : {uint64_t{0}, handle + 1, ~handle}) {
                WireConnection guessing(UniqueFd(::dup(socket.get())), guessed);
                Parcel reply;
                if (guessing.transact(1, echoRequest(7), &reply) != kUnknownObject) {
                    return 2;
                }
            }
            WireConnection attacker(std::move(socket), handle);
            protocol::Ticket madeUp{};
            madeUp.fill(0x5a);
            if (attacker.claim(handle, madeUp) != kUnknownObject) {
                return 3;
            }
            // Its own object answers still.
            Parcel reply;
            if (attacker.transact(1, echoRequest(8), &reply) != kOk || reply.readInt32() != 8) {
                return 4;
            }
            // It was given the object once: releasing it twice ends its connection.
            transport::FrameHeader release;
            release.kind = static_cast<uint16_t>(transport::FrameKind::kRelease);
            release.handle = handle;
            release.code = 2;
            std::vector<uint8_t> bytes;
            if (transport::appendFrame(release, {}, &bytes) != kOk ||
                attacker.sendBytes(bytes) != kOk || !attacker.peerClosed()) {
                return 5;
            }
            return 0;
        },
        &kAttacker);
    EXPECT_EQ(attack, 0) << "2: a guessed handle answered; 3: a made-up ticket taken; 4: its own "
                            "object refused; 5: a double release kept its connection";
    EXPECT_TRUE(echoes(root, 2)) << "root's connection during the attack";
    WireConnection after = connectAsRoot("victim");
    EXPECT_TRUE(echoes(after, 3)) << "root's lookup after the attack";
    EXPECT_NE(system.serviceLog(0).find("released an object it does not hold"), std::string::npos);
}

// A user other than root holds ten thousand references to one root service, each found by a
// lookup of its own and called: all over one connection to the service, within every bound.
TEST_F(HostileUser, AUserHoldsTenThousandReferencesOverOneConnection) {
    const ChildProcess& service = startEcho("victim");
    WireConnection probe = connectAsRoot("victim");
    const size_t baseline = settledFootprint(service.pid(), probe).descriptors;
    Handoff holding;
    Handoff release;
    ClientProcess holder(
        system,
        [&](ServiceManager& manager) {
            constexpr int32_t kReferences = 10'000;
            std::vector<sp<IBinder>> held;
            held.reserve(kReferences);
            for (int32_t i = 0; i < kReferences; ++i) {
                sp<IBinder> object = manager.findService(String16("victim"));
                Parcel reply;
                if (!object || object->invoke(1, echoRequest(i), &reply, 0) != kOk ||
                    reply.readInt32() != i) {
                    return 1;
                }
                held.push_back(std::move(object));
            }
            holding.pass();
            return release.take() ? 0 : 2;
        },
        &kAttacker);
    // Ten thousand lookups and calls: long in a sanitizer's build on a busy machine.
    ASSERT_TRUE(holding.take(std::chrono::seconds(180)))
        << "the user could not hold its references";
    EXPECT_EQ(settledFootprint(service.pid(), probe).descriptors, baseline + 1)
        << "one connection for all of them";
    release.pass();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(settledDescriptors(service.pid(), baseline, probe), baseline);
}

TEST_F(HostileUser, AHungServiceManagerFreezesNoService) {
    const ChildProcess& service = startEcho("steady");
    WireConnection before = connectAsRoot("steady");
    ASSERT_TRUE(echoes(before, 1));

    system.serviceManager().signal(SIGKILL);
    system.serviceManager().wait();
    std::filesystem::remove(system.socketPath());
    UniqueFd hung;
    ASSERT_EQ(transport::listenAt(system.socketPath(), 16, &hung), kOk);
    pollfd entry{hung.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 20000), 1) << "the service never came to register again";
    UniqueFd accepted(::accept4(hung.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    pollfd request{accepted.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&request, 1, 20000), 1) << "the service sent no registration";

    EXPECT_TRUE(echoes(before, 2)) << "while its new service manager hangs";
    EXPECT_TRUE(echoes(before, 3));
    EXPECT_TRUE(service.running());
}

// After a daemon restart root takes a service's name before the service registers it again. The
// service keeps trying, with backoff, and has its name back once root lets go.
TEST_F(HostileUser, AServiceRefusedAfterARestartKeepsTryingForItsName) {
    const std::string policy = system.dir().file("open.policy");
    writeFile(policy, "register * *\n");
    system.stopServiceManager();
    system.startServiceManager({"--policy", policy});
    const UserIdentity owner{65533, 65531};
    ChildProcess& service = system.startTestService("kept", {"--token", "owner"}, &owner);
    service.signal(SIGSTOP);  // so that the intruder comes first, whatever the timing
    system.serviceManager().signal(SIGKILL);
    system.serviceManager().wait();
    system.startServiceManager({"--policy", policy});
    ChildProcess& intruder = system.startTestService("kept", {"--token", "intruder"});
    service.signal(SIGCONT);

    const std::string refused = "could not register \"kept\" again: permission denied";
    for (int check = 0; check < 1000 && system.serviceLog(0).find(refused) == std::string::npos;
         ++check) {
        system.runTool({"check", "kept"});  // a round trip, so that the checks are bounded in time
    }
    ASSERT_NE(system.serviceLog(0).find(refused), std::string::npos) << system.serviceLog(0);

    intruder.signal(SIGTERM);
    intruder.wait();
    bool back = false;
    for (int check = 0; check < 1000 && !back; ++check) {
        back = system.runTool({"list"}).out.find("kept: [owner]") != std::string::npos;
    }
    EXPECT_TRUE(back) << "the service gave its name up:\n" << system.serviceLog(0);
}

}  // namespace
}  // namespace velorin::e2e

// Who may do what, with real processes: names belong to users, names keep to their rules,
// services learn their callers from the daemon and may refuse them, and descriptors that no one
// asked for are closed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "system.h"
#include "transport/frame.h"
#include "transport/socket.h"
#include "velorin/ipc.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

// Each gid differs from every uid, so that a uid and a gid mixed up anywhere between the kernel and
// a service shows.
const UserIdentity kNobody{65534, 65532};
const UserIdentity kOtherUser{65533, 65531};
const UserIdentity kRoot{0, 0};

constexpr uint32_t kGuardedCode = 1;  // velorin-e2e-gatekeeper: served to the allowed uid only
constexpr uint32_t kWhoAmICode = 2;   // velorin-e2e-gatekeeper: the caller as the service sees it

// SetUp starts a service manager on the fixture's own System, so names registered by one test do
// not reach the next.
class AccessEndToEnd : public ::testing::Test {
  protected:
    // Any user may register any name, as far as ownership of live names lets it.
    void SetUp() override { system.startServiceManagerOpenToAll(); }

    // Runs velorin-test-service NAME to its end (it ends at once when registering fails).
    RunResult registerAndEnd(const std::string& name, const UserIdentity& user) {
        ProcessOptions options;
        options.argv = {VELORIN_TEST_SERVICE_BINARY, name};
        options.environment = system.clientEnvironment();
        // The counter gives each run a log of its own, refused-0.log, then refused-1.log, so a
        // test that loops reads the message of the run it just made.
        options.stderrPath = system.dir().file("refused-" + std::to_string(refusals_++) + ".log");
        // Uid 0 means no switch: the process keeps the user that runs the test. That lets a test
        // outside AccessAsRoot pass kRoot without being root.
        options.switchUser = user.uid != 0;
        options.uid = user.uid;
        options.gid = user.gid;
        ChildProcess child(options);
        const int status = child.wait();
        RunResult result;
        // A process ended by a signal gives -1, which cannot pass for the status 1 of a refused
        // registration.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.err = readFile(options.stderrPath);
        return result;
    }

    System system;

  private:
    int refusals_ = 0;
};

class AccessAsRoot : public AccessEndToEnd {
  protected:
    // The check comes before the base SetUp, so a skipped test starts no daemon. GoogleTest does
    // not run the body once SetUp has skipped.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run processes as other users";
        }
        AccessEndToEnd::SetUp();
    }
};

// Each round lets the owner register, has another user try the same name, then checks the refusal
// from three sides: the intruder's own error, the listing with a call to the name, and the
// daemon's log.
TEST_F(AccessAsRoot, ALiveNameOfOneUserIsNeitherTakenNorDroppedByAnother) {
    struct Case {
        std::string name;
        const UserIdentity* owner;
        std::string ownerToken;
        const UserIdentity* intruder;
    };
    // In the order of their names, as the listing shows them.
    const Case cases[] = {
        {"held", &kNobody, "owner.nobody", &kOtherUser},
        {"owned", &kRoot, "owner.root", &kNobody},
    };
    // Grows with each round, since earlier owners keep running. The first round expects "Found 1
    // services:" and the line of "held" numbered 0; the second expects 2 and adds "owned" numbered
    // 1.
    std::string listed;
    size_t owners = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system.startTestService(c.name, {"--token", c.ownerToken},
                                c.owner->uid == 0 ? nullptr : c.owner);

        const RunResult intruder = registerAndEnd(c.name, *c.intruder);
        EXPECT_EQ(intruder.exitCode, 1);
        EXPECT_NE(intruder.err.find("permission denied"), std::string::npos) << intruder.err;

        // The intruder has ended, and with it anything it held: the owner's registration stands.
        listed += std::to_string(owners++) + "\t" + c.name + ": [" + c.ownerToken + "]\n";
        EXPECT_EQ(system.runTool({"list"}).out,
                  "Found " + std::to_string(owners) + " services:\n" + listed);
        EXPECT_EQ(system.runTool({"call", c.name, "1"}).exitCode, 0);
        const std::string log = system.serviceManagerLog();
        // The space after the uid ends the number, so that a longer uid starting with the same
        // digits does not match.
        const size_t refusal = log.find("refused register \"" + c.name + "\" from uid " +
                                        std::to_string(c.intruder->uid) + " ");
        // Has to stop the test here: substr below throws when its start is npos.
        ASSERT_NE(refusal, std::string::npos) << log;
        const std::string line = log.substr(refusal, log.find('\n', refusal) - refusal);
        EXPECT_TRUE(line.ends_with(": permission denied")) << line;
    }
}

// Accepted names stay registered to the end while refused ones must leave nothing behind, so the
// final count equals the number of accepted cases.
TEST_F(AccessEndToEnd, NamesOutsideTheRulesAreRefused) {
    const std::string longest(protocol::kMaxServiceNameUnits, 'x');
    // Takes twice as many bytes as units, so a limit counted in bytes would wrongly refuse it.
    std::string longestWide;  // U+00E9 is one UTF-16 unit and two UTF-8 bytes
    for (size_t i = 0; i < protocol::kMaxServiceNameUnits; ++i) {
        longestWide += "\xc3\xa9";
    }
    std::string surrogatesPastLimit;  // U+1F600 is two UTF-16 units
    // The bound is inclusive to get past the limit: were it 7, i would run from 0 to 3 and the
    // four characters would make 8 units. Counted as characters they would still fit.
    for (size_t i = 0; i <= protocol::kMaxServiceNameUnits / 2; ++i) {
        surrogatesPastLimit += "\xf0\x9f\x98\x80";
    }
    struct Case {
        const char* what;
        std::string name;
        bool accepted;
    };
    // The C1 case is U+0085, two bytes in UTF-8 that both lie above 0x7f, so a check of single
    // bytes for ASCII control characters would let it through.
    const Case cases[] = {
        {"the longest name", longest, true},
        {"the longest name of wide units", longestWide, true},
        {"one unit too long", longest + "x", false},
        {"one unit too long in surrogates", surrogatesPastLimit, false},
        {"empty", "", false},
        {"a control character", "bad\x01name", false},
        {"a line break", "forged\nline", false},
        {"a tab", "tab\tname", false},
        {"DEL", "del\x7f", false},
        {"a C1 control character", "c1\xc2\x85name", false},
    };
    std::string listed;
    int accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            system.startTestService(c.name);
            ++accepted;
            continue;
        }
        const RunResult refused = registerAndEnd(c.name, kRoot);
        EXPECT_EQ(refused.exitCode, 1);
        // The colon before and the line break after pin the whole status name, not a part of a
        // longer message.
        EXPECT_NE(refused.err.find(": bad value\n"), std::string::npos) << refused.err;
    }
    // Compares the first line alone, "Found 2 services:" for the two accepted cases, which leaves
    // the long names and their order out of it.
    const RunResult list = system.runTool({"list"});
    EXPECT_EQ(list.out.substr(0, list.out.find('\n')),
              "Found " + std::to_string(accepted) + " services:");
}

// The gatekeeper is started with 0 as the allowed uid, so root gets through the guarded code and
// nobody is refused; both may ask who they are.
TEST_F(AccessAsRoot, AServiceLearnsItsCallersFromTheDaemonAndRefusesByUid) {
    system.startService({VELORIN_GATEKEEPER_BINARY, "gate", "0"});
    struct Case {
        const char* what;
        const UserIdentity* user;
        status_t guarded;
    };
    const Case cases[] = {
        {"root", &kRoot, kOk},
        {"nobody", &kNobody, kPermissionDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UserIdentity expected = *c.user;
        // Root's body runs in this process and nobody's in a forked child. The body calls getpid()
        // itself, so the pid compared is that of whichever process makes the call. Its results 1
        // to 6 name the step that failed.
        const int result = runClient(
            system,
            [&](ServiceManager& manager) {
                const sp<IBinder> gate = manager.findService(String16("gate"));
                if (!gate)
                    return 1;
                Parcel reply;
                if (gate->invoke(kGuardedCode, Parcel(), &reply, 0) != c.guarded)
                    return 2;
                if (gate->invoke(kWhoAmICode, Parcel(), &reply, 0) != kOk)
                    return 3;
                // The pid is this process's own, as the kernel knows it; not one it claimed.
                if (reply.readInt32() != getpid())
                    return 4;
                // The reply holds pid, uid and gid in that order, and each read moves on to the
                // next. For nobody a swap shows at once: 65532 arrives where 65534 is expected.
                if (reply.readInt32() != static_cast<int32_t>(expected.uid))
                    return 5;
                return reply.readInt32() == static_cast<int32_t>(expected.gid) ? 0 : 6;
            },
            c.user->uid == 0 ? nullptr : c.user);
        EXPECT_EQ(result, 0);
    }
}

TEST_F(AccessEndToEnd, ACallerThatClaimsToBeSomeoneElseIsNotBelieved) {
    system.startService({VELORIN_GATEKEEPER_BINARY, "gate", "0"});
    WireConnection manager = WireConnection::to(system.socketPath());
    UniqueFd socket;
    uint64_t handle = 0;
    ASSERT_EQ(manager.find("gate", &socket, &handle), kOk);
    WireConnection caller(std::move(socket), handle);

    // Only the daemon offers connections, on a registration channel; an offer that comes over a
    // caller's connection, with credentials of the caller's choosing, ends that connection.
    UniqueFd kept;
    // One end is offered to the service and the other stays here, where end of stream shows what
    // became of the offer.
    UniqueFd forged;
    ASSERT_EQ(transport::makeSocketPair(&kept, &forged), kOk);
    const protocol::ConnectionOfferBytes claim =
        protocol::write(protocol::ConnectionOffer{1, 0, 0});
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kConnectionOffer);
    // Counts the payload alone; the header that precedes it in the buffer is not included.
    header.payloadSize = claim.size();
    header.descriptorCount = 1;
    std::vector<uint8_t> bytes(sizeof(header) + claim.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), claim.data(), claim.size());
    const int descriptor = forged.get();
    ASSERT_EQ(caller.sendBytes(bytes, std::span(&descriptor, 1)), kOk);
    // The service received a duplicate, so this copy must go first: while it is open, `kept` sees
    // no end of stream even if the service closed its own.
    forged.reset();
    EXPECT_TRUE(caller.peerClosed());
    EXPECT_TRUE(endOfStream(kept.get())) << "the offered connection is closed, never served";
}

TEST_F(AccessEndToEnd, DescriptorsSentWhereNoneAreExpectedAreClosed) {
    ChildProcess& service = system.startTestService("plain", {"--echo"});
    WireConnection probe = WireConnection::to(system.socketPath());
    WireConnection serviceConnection;
    ASSERT_EQ(probe.find("plain", &serviceConnection), kOk);
    const pid_t daemon = system.serviceManager().pid();
    // Taken once both connections exist, so that they are part of the baselines and a higher count
    // later means a descriptor was left open.
    const size_t serviceBaseline = settledFootprint(service.pid(), serviceConnection).descriptors;
    const size_t daemonBaseline = settledFootprint(daemon, probe).descriptors;

    struct Target {
        const char* what;
        WireConnection* connection;
        uint32_t code;
        Parcel data;
        status_t expected;
    };
    // The two requests end differently: the service answers the call normally despite the extra
    // descriptors, while the daemon refuses the lookup with kBadValue. Either way the descriptors
    // must be closed.
    Parcel call;
    call.writeInterfaceToken(String16(kTestServiceToken));
    Parcel lookup = serviceManagerRequest();
    lookup.writeString16(String16("plain"));
    Target targets[] = {
        {"a call to a service", &serviceConnection, 1, std::move(call), kOk},
        {"a lookup at the daemon", &probe, protocol::kFindService, std::move(lookup), kBadValue},
    };
    constexpr size_t kUnasked = 3;
    for (Target& target : targets) {
        SCOPED_TRACE(target.what);
        std::vector<UniqueFd> kept;
        for (size_t i = 0; i < kUnasked; ++i) {
            UniqueFd sent;
            ASSERT_EQ(transport::makeSocketPair(&kept.emplace_back(), &sent), kOk);
            ParcelTransport::writeConnection(target.data, std::move(sent));
        }
        Parcel reply;
        EXPECT_EQ(target.connection->transact(target.code, target.data, &reply), target.expected);
        // The parcel still owns this process's copies of the sent ends. Unless they are dropped,
        // the checks below find no end of stream whatever the receiver did.
        target.data.clear();
        for (const UniqueFd& end : kept) {
            EXPECT_TRUE(endOfStream(end.get()));
        }
    }
    // End of stream covers the sockets sent; the counts also catch any other descriptor that
    // handling the request left open.
    EXPECT_EQ(settledDescriptors(service.pid(), serviceBaseline, serviceConnection),
              serviceBaseline);
    EXPECT_EQ(settledDescriptors(daemon, daemonBaseline, probe), daemonBaseline);
}

}  // namespace
}  // namespace velorin::e2e

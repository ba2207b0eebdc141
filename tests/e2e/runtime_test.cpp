// The runtime and the service manager across real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>

#include "client.h"
#include "daemon_restart.h"
#include "hex.h"
#include "system.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "velorin/ipc.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

const String16 kTestToken(kTestServiceToken);

// Googletest builds a new fixture for each test, so each one gets its own System and service
// manager, and no name registered in one test shows up in the listing of another.
class RuntimeEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { system.startServiceManager(); }

    System system;
};

TEST_F(RuntimeEndToEnd, LooksUpQueriesTheTokenAndCallsAnotherProcess) {
    const std::string record = system.dir().file("record");
    system.startTestService("echo", {"--echo", "--record", record});

    // Each check in the client returns a number of its own, so a result other than 0 tells which
    // step failed: 2 is the token query, 5 a wrong echo.
    const int result = runClient(system, [](ServiceManager& manager) {
        const sp<IBinder> service = manager.findService(String16("echo"));
        if (!service)
            return 1;
        Parcel empty;
        Parcel token;
        // The query goes out with an empty parcel and no interface token, unlike the call below
        // it. That is why its line in the record has size=0 and no data.
        if (service->invoke(kTokenQueryCode, empty, &token, 0) != kOk)
            return 2;
        if (token.readString16() != kTestToken)
            return 3;

        Parcel request;
        request.writeInterfaceToken(kTestToken);
        request.writeInt32(7);
        request.writeString16(String16("hi"));
        Parcel reply;
        if (service->invoke(5, request, &reply, 0) != kOk)
            return 4;
        // The values must be read in the order they were written, and || evaluates its left side
        // first, so the int32 is taken before the string.
        if (reply.readInt32() != 7 || reply.readString16() != String16("hi"))
            return 5;
        if (manager.findService(String16("absent")))
            return 6;
        return 0;
    });
    EXPECT_EQ(result, 0);
    // Built with the same three writes as the client's request, so the size and bytes expected in
    // the record follow the parcel's own encoding and need no change here if that changes.
    Parcel expected;
    expected.writeInterfaceToken(kTestToken);
    expected.writeInt32(7);
    expected.writeString16(String16("hi"));
    // The record holds one line per call in the order they came: the token query, then code 5. An
    // exact match also shows that the lookups added no line of their own.
    EXPECT_EQ(readFile(record),
              "code=1598968902 flags=0 size=0 fds=0 data=\n"
              "code=5 flags=0 size=" +
                  std::to_string(expected.dataSize()) + " fds=0 data=" + hex(expected.data()) +
                  "\n");
}

TEST_F(RuntimeEndToEnd, EnumeratesTenThousandNamesInOrder) {
    constexpr int kNames = 10000;
    // One round trip per name: on a busy machine they take longer than a service's start.
    constexpr std::chrono::seconds kRegistrationGuard{100};
    system.startService({VELORIN_REGISTRAR_BINARY, "bulk.", std::to_string(kNames)}, nullptr, 0,
                        kRegistrationGuard);
    // These two start after the 10000 bulk names, so a listing in order of registration would put
    // both at the end. Sorted by name, one comes first and the other last.
    system.startTestService("aaa.first");
    system.startTestService("zzz.last");

    const int result = runClient(system, [](ServiceManager& manager) {
        const Vector<String16> names = manager.enumerateServices();
        if (names.size() != kNames + 2)
            return 1;
        // With 10000 bulk names the listing has 10002 entries: the first name at index 0, the bulk
        // names at 1 to 10000 and the last at 10001.
        if (names[0] != String16("aaa.first") || names[kNames + 1] != String16("zzz.last")) {
            return 2;
        }
        for (int index = 0; index < kNames; ++index) {
            char expected[32];
            // Padding to six digits makes the order of the text the order of the numbers:
            // bulk.000009 comes before bulk.000010, whereas an unpadded bulk.10 would sort before
            // bulk.9.
            snprintf(expected, sizeof expected, "bulk.%06d", index);
            if (names[static_cast<size_t>(index) + 1] != String16(expected))
                return 3;
        }
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(RuntimeEndToEnd, NamesGoWithTheirProcess) {
    ChildProcess& victim = system.startTestService("victim");
    // Seen as found first, so that the "not found" below can only come from the death of the
    // process and not from a service that never registered.
    ASSERT_EQ(system.runTool({"check", "victim"}).out, "Service victim: found\n");

    // SIGKILL cannot be caught, so the service has no chance to take its name back itself.
    victim.signal(SIGKILL);
    victim.wait();
    EXPECT_EQ(system.runTool({"check", "victim"}).out, "Service victim: not found\n");
}

TEST_F(RuntimeEndToEnd, ANameTakenFromAProcessEndsThatRegistrationAlone) {
    // Both names of the registrar share its registration channel; the test service, of the same
    // user, takes the second.
    ChildProcess& registrar = system.startService({VELORIN_REGISTRAR_BINARY, "shared.", "2"});
    system.startTestService("shared.000001");

    // The token in brackets shows who answers for each name: the second now belongs to the test
    // service, while the first still reaches the registrar.
    EXPECT_EQ(system.runTool({"list"}).out,
              "Found 2 services:\n"
              "0\tshared.000000: [velorin.test.IRegistrar]\n"
              "1\tshared.000001: [velorin.test.ITestService]\n");
    // The registrar must still be running after it lost one name, and end with wait status 0. Its
    // log is read only after that, when it can grow no more.
    registrar.signal(SIGTERM);
    EXPECT_EQ(registrar.wait(), 0);
    // The notice came over the channel before the offer that the listing's first line needed.
    EXPECT_EQ(readFile(system.dir().file("service-0.log")),
              "velorin-e2e-registrar: the service manager ended the registration of "
              "\"shared.000001\"\n");
}

TEST_F(RuntimeEndToEnd, CallerBlockedInACallGetsDeadObjectWhenTheServiceDies) {
    ChildProcess& service = system.startTestService("doomed");
    // The two handoffs order the steps: the client passes `found` once its first call is answered,
    // then waits at `stopped` until the test has stopped the service.
    Handoff found;
    Handoff stopped;
    ClientProcess client(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("doomed"));
        Parcel empty;
        Parcel reply;
        if (!object || object->invoke(kTokenQueryCode, empty, &reply, 0) != kOk)
            return 1;
        found.pass();
        if (!stopped.take())
            return 2;
        Parcel request;
        request.writeInterfaceToken(kTestToken);
        const status_t status = object->invoke(1, request, &reply, 0);
        if (status != kDeadObject)
            return 3;
        // The object stays dead: no second wait.
        return object->invoke(1, request, &reply, 0) == kDeadObject ? 0 : 4;
    });
    ASSERT_TRUE(found.take());
    // Must come before `stopped` is passed. Otherwise the service could answer the client's next
    // call, which would then end with 3 instead of seeing a dead object.
    service.signal(SIGSTOP);  // it can no longer answer
    stopped.pass();
    // SIGKILL ends a stopped process too, so no SIGCONT is needed first.
    service.signal(SIGKILL);
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(RuntimeEndToEnd, ServicesReregisterAndConnectionsSurviveADaemonRestart) {
    expectServiceAndClientOutliveTheDaemon(system, "phoenix", SIGTERM, [&](int status) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_FALSE(std::filesystem::exists(system.socketPath()));
    });
}

TEST_F(RuntimeEndToEnd, MalformedAndOversizedFramesLeaveTheDaemonServingOthers) {
    system.startTestService("steady");
    transport::FrameHeader oversized;
    oversized.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
    // One byte over the limit. Only the header is sent and no payload follows, so the daemon has
    // to refuse on the size that the header announces.
    oversized.payloadSize = static_cast<uint32_t>(transport::kMaxPayloadBytes) + 1;
    transport::FrameHeader wrongKind;
    // A reply as the first frame of a connection on which the daemon has asked nothing.
    wrongKind.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
    const std::string garbage(64, '\x5a');

    const std::vector<std::string> attacks = {
        garbage,
        std::string(reinterpret_cast<const char*>(&oversized), sizeof oversized),
        std::string(reinterpret_cast<const char*>(&wrongKind), sizeof wrongKind),
    };
    for (const std::string& attack : attacks) {
        UniqueFd peer;
        ASSERT_EQ(transport::connectTo(system.socketPath(), &peer), kOk);
        ASSERT_EQ(::write(peer.get(), attack.data(), attack.size()),
                  static_cast<ssize_t>(attack.size()));
        // The daemon may say why before it hangs up; it must hang up.
        EXPECT_TRUE(endOfStream(peer.get()));
        // Asked after each frame and not once at the end: the daemon must still answer, and the
        // registration must still be there.
        EXPECT_EQ(system.runTool({"check", "steady"}).out, "Service steady: found\n");
    }
}

}  // namespace
}  // namespace velorin::e2e

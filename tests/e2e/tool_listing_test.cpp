// `service list` line by line: each name is looked up at its own line, after the line before has
// been written and its reference released, so that a line shows whoever holds the name by then.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/service_manager_protocol.h"
#include "scripted_peer.h"
#include "system.h"
#include "tool_run.h"
#include "velorin/ipc.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

const std::string kTokenQueryRecord = "code=1598968902 flags=0 size=0 fds=0 data=\n";

Parcel tokenReply(const std::string& token) {
    Parcel data;
    data.writeString16(String16(token.c_str()));
    return data;
}

TEST(ToolListing, LooksEachNameUpAtItsLineAndReleasesItBeforeTheNext) {
    System system;  // no daemon: the test plays the service manager at its socket
    ScriptedServiceManager manager(system.socketPath());
    ToolRun tool(system, {"list"});
    const std::vector<std::string> names = {"a.first", "b.unregistered", "c.third", "d.last"};
    ASSERT_TRUE(manager.expectRequest(protocol::kListServices));
    ASSERT_EQ(manager.reply(kOk, ScriptedServiceManager::listReply(names, false)), kOk);

    std::string written = "Found 4 services:\n";
    ScriptedPeer previous;
    constexpr uint64_t kHandle = 5;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        String16 name;
        ASSERT_TRUE(manager.expectRequest(protocol::kFindService, &name));
        EXPECT_EQ(name, String16(names[i].c_str()));
        EXPECT_EQ(tool.awaitOut(written), written)
            << "the lookup comes after the line before and before anything of its own";
        written += std::to_string(i) + "\t" + names[i] + ": [";
        if (names[i] == "b.unregistered") {
            ASSERT_EQ(manager.reply(kOk, ScriptedServiceManager::nullReply()), kOk);
            // The service of the line before, which nothing calls next, hears at once that its
            // object is let go of.
            ASSERT_TRUE(previous.expectRelease(kHandle));
            previous = ScriptedPeer();
            written += "]\n";
            continue;
        }
        // Each name served by a process of its own: a connection for each.
        ScriptedPeer current = manager.replyWithConnection(1000 + i, kHandle);
        if (previous.fd() >= 0) {
            ASSERT_TRUE(previous.expectRelease(kHandle))
                << "the service of the line before is still referenced";
        }
        previous = std::move(current);
        ASSERT_TRUE(previous.expectTransaction("the claim", kClaimCode, nullptr));
        ASSERT_EQ(previous.reply(kClaimCode, kOk), kOk);
        ASSERT_TRUE(previous.expectTransaction("the token query", kTokenQueryCode, nullptr));
        EXPECT_EQ(tool.awaitOut(written), written) << "the line stands written up to its bracket";
        EXPECT_FALSE(manager.client().hasPending()) << "a lookup came ahead of its line";
        const std::string token = "velorin.test.I" + std::to_string(i);
        ASSERT_EQ(previous.reply(kTokenQueryCode, kOk, tokenReply(token)), kOk);
        written += token + "]\n";
    }
    const RunResult result = tool.finish(kStepGuard);
    EXPECT_EQ(result.out, written);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(previous.ended());
}

// A real service manager, with a name whose service the test plays: its token query holds the
// listing at that name's line for as long as the test likes.
class ToolListingWithDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        system.startServiceManager();
        registrar_ = WireConnection::to(system.socketPath());
        UniqueFd channel;
        ASSERT_EQ(registrar_.registerName(String16("a.gate"), &channel), kOk);
        gateChannel_ = ScriptedPeer(std::move(channel));
    }

    // Waits for the listing to stand at the gate's line: its lookup offered the gate a caller,
    // who sent the token query.
    void awaitGateQuery() {
        transport::Frame offer;
        ASSERT_TRUE(gateChannel_.next("the offer of a caller to a.gate", &offer));
        ASSERT_EQ(offer.header.kind, static_cast<uint16_t>(transport::FrameKind::kConnectionOffer));
        ASSERT_EQ(offer.descriptors.size(), 1u);
        gateCaller_ = ScriptedPeer(std::move(offer.descriptors[0]));
        ASSERT_TRUE(gateCaller_.expectTransaction("the claim of a.gate", kClaimCode, nullptr));
        ASSERT_EQ(gateCaller_.reply(kClaimCode, kOk), kOk);
        ASSERT_TRUE(
            gateCaller_.expectTransaction("the token query of a.gate", kTokenQueryCode, nullptr));
    }
    void answerGateQuery() {
        ASSERT_EQ(gateCaller_.reply(kTokenQueryCode, kOk, tokenReply("velorin.test.IGate")), kOk);
    }

    System system;

  private:
    WireConnection registrar_;
    ScriptedPeer gateChannel_;
    ScriptedPeer gateCaller_;
};

TEST_F(ToolListingWithDaemon, ANameRegisteredAgainBeforeItsLineShowsItsNewService) {
    const std::string oldRecord = system.dir().file("old-record");
    const std::string newRecord = system.dir().file("new-record");
    ChildProcess& old = system.startTestService(
        "b.renewed", {"--token", "velorin.test.IOld", "--record", oldRecord});
    ToolRun tool(system, {"list"});
    ASSERT_NO_FATAL_FAILURE(awaitGateQuery());
    const std::string standing = "Found 2 services:\n0\ta.gate: [";
    EXPECT_EQ(tool.awaitOut(standing), standing);

    // While the listing stands at the first line, the service of the second ends and a new
    // process takes its name.
    old.signal(SIGKILL);
    old.wait();
    system.startTestService("b.renewed", {"--token", "velorin.test.INew", "--record", newRecord});
    ASSERT_NO_FATAL_FAILURE(answerGateQuery());

    const RunResult result = tool.finish(kStepGuard);
    EXPECT_EQ(result.out,
              "Found 2 services:\n"
              "0\ta.gate: [velorin.test.IGate]\n"
              "1\tb.renewed: [velorin.test.INew]\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(oldRecord), "") << "the old service was never looked up";
    EXPECT_EQ(readFile(newRecord), kTokenQueryRecord);
}

// The console goes out when the tool waits long (here, at the gate's line), not before every
// call: the quick lines that follow leave together, not in two writes each.
TEST_F(ToolListingWithDaemon, QuickLinesLeaveTogetherAndASlowOneStandsWritten) {
    constexpr int kQuickNames = 30;
    system.startService({VELORIN_REGISTRAR_BINARY, "b.quick", std::to_string(kQuickNames)});
    ToolRun tool(system, {"list"});
    ASSERT_NO_FATAL_FAILURE(awaitGateQuery());
    const std::string standing =
        "Found " + std::to_string(kQuickNames + 1) + " services:\n0\ta.gate: [";
    EXPECT_EQ(tool.awaitOut(standing), standing) << "the line stands written up to its bracket";
    const size_t writesStanding = tool.writes().size();
    ASSERT_NO_FATAL_FAILURE(answerGateQuery());

    const RunResult result = tool.finish(kStepGuard);
    std::string expected = standing + "velorin.test.IGate]\n";
    for (int i = 0; i < kQuickNames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "b.quick%06d", i);
        expected += std::to_string(i + 1) + "\t" + name + ": [velorin.test.IRegistrar]\n";
    }
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    // One write when every call is quick; a loaded machine may hold some call past the wait that
    // writes the console out, but not half of them. Writing before every call made two writes
    // a line.
    EXPECT_LE(tool.writes().size() - writesStanding, static_cast<size_t>(kQuickNames / 2))
        << "the quick lines left in " << tool.writes().size() - writesStanding << " writes";
}

TEST_F(ToolListingWithDaemon, ADaemonKilledMidListingEndsItWithOneDiagnostic) {
    const std::string record = system.dir().file("record");
    system.startTestService("b.after", {"--record", record});
    ToolRun tool(system, {"list"});
    ASSERT_NO_FATAL_FAILURE(awaitGateQuery());
    system.serviceManager().signal(SIGKILL);
    system.serviceManager().wait();
    ASSERT_NO_FATAL_FAILURE(answerGateQuery());

    const RunResult result = tool.finish(kStepGuard);
    EXPECT_EQ(result.out,
              "Found 2 services:\n"
              "0\ta.gate: [velorin.test.IGate]\n"
              "1\tb.after: []\n");
    EXPECT_EQ(result.err,
              "service: lookup of 1 of the listed services failed: no service manager (-16)\n");
    EXPECT_EQ(result.exitCode, 20);
    EXPECT_EQ(readFile(record), "");
}

}  // namespace
}  // namespace velorin::e2e

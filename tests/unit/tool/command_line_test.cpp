/*
 * Runs the tool's command line from argument words to captured output, error text and exit status,
 * against a fake service manager. The fixture fills the manager with services that behave
 * differently, and run passes the words through runCommandLine; the tests then compare the Outcome
 * and the counters and transactions that the fakes recorded. Those records build up across the
 * runs within one test, so loops either clear them or count the total. The closing tests call
 * queryInterfaceToken and writeUsage directly, without the fixture.
 */
#include "command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "token_query.h"
#include "tool_fakes.h"
#include "usage.h"

namespace service_tool {
namespace {

using fakes::Args;
using fakes::CaptureOutput;
using fakes::FakeService;
using fakes::FakeServiceManager;
using fakes::printed;

const std::string kUsage(kUsageText);
const std::string kEchoToken = "velorin.test.IEcho";

struct Outcome {
    int exitStatus;
    std::string out;
    std::string err;
};

// A registry with a working service, one whose call fails, one with an empty token, one whose
// token query fails, and a listed name that no longer resolves.
class CommandLineTest : public ::testing::Test {
  protected:
    CommandLineTest()
        : manager_(velorin::sp<FakeServiceManager>::make()),
          broken_(manager_->add("broken", "velorin.test.IBroken")),
          dead_(manager_->add("dead", "velorin.test.IDead")),
          echo_(manager_->add("echo", kEchoToken.c_str())),
          mute_(manager_->add("mute", "")) {
        // Makes the token query fail, while dead_ answers that query and fails at the call itself.
        broken_->tokenStatus = velorin::kPermissionDenied;
        dead_->callStatus = velorin::kDeadObject;
        // The list of names gets this entry but the services do not, so the name is enumerated and
        // its lookup finds nothing. Position 3 puts it between echo and mute.
        manager_->listed.insert(manager_->listed.begin() + 3, velorin::String16("ghost"));
    }

    // Runs the words after the program's name; getopt starts afresh and keeps its diagnostic for
    // unknown letters to itself.
    Outcome run(std::vector<std::string> words) {
        // getopt takes the first word as the program's name and starts reading options after it.
        words.insert(words.begin(), "service");
        Args args(std::move(words));
        CaptureOutput out;
        CaptureOutput err;
        // With glibc, 0 rather than 1 makes getopt also forget its place inside a cluster of
        // letters, which an earlier run may have left unfinished.
        optind = 0;
        const int savedOpterr = opterr;
        opterr = 0;
        const int exitStatus = runCommandLine(*manager_, args.argc(), args.argv(), {out, err});
        opterr = savedOpterr;
        return {exitStatus, out.text, err.text};
    }

    // Must stay ahead of the services: members are initialized in declaration order, and the
    // initializers of the others call manager_->add.
    velorin::sp<FakeServiceManager> manager_;
    velorin::sp<FakeService> broken_;
    velorin::sp<FakeService> dead_;
    velorin::sp<FakeService> echo_;
    velorin::sp<FakeService> mute_;
};

// Empty brackets have three causes here: broken fails its token query, ghost resolves to nothing,
// and mute answers with an empty token.
const std::string kListing =
    "Found 5 services:\n"
    "0\tbroken: []\n"
    "1\tdead: [velorin.test.IDead]\n"
    "2\techo: [velorin.test.IEcho]\n"
    "3\tghost: []\n"
    "4\tmute: []\n";

TEST_F(CommandLineTest, FrontEndSituations) {
    // An unknown letter gives status 10 wherever it stands, so -h -x -? fails although -h alone
    // gives 0. Options end at the first other word, which is why list -h still lists, and a lone -
    // counts as a command. check asks just whether the name resolves and finds mute; call also
    // needs a usable token and says that mute does not exist. Usage follows mistakes in the words,
    // but not a service that does not exist.
    const struct {
        std::vector<std::string> words;
        std::string out;
        std::string err;
        int exitStatus;
    } cases[] = {
        {{}, kUsage, "", 0},
        {{"-h"}, kUsage, "", 0},
        {{"-?", "check", "echo"}, kUsage, "", 0},
        {{"-h", "list"}, kUsage, "", 0},
        {{"-h?"}, kUsage, "", 0},
        {{"-x"}, kUsage, "", 10},
        {{"-x", "list"}, kUsage, "", 10},
        {{"-?x"}, kUsage, "", 10},
        {{"-h", "-x", "-?"}, kUsage, "", 10},
        {{"--"}, kUsage, "", 0},
        {{"--", "list"}, kListing, "", 0},
        {{"list", "-h"}, kListing, "", 0},
        {{"list", "more", "words"}, kListing, "", 0},
        {{"-"}, kUsage, "service: Unknown command -\n", 10},
        {{"CHECK"}, kUsage, "service: Unknown command CHECK\n", 10},
        {{"List"}, kUsage, "service: Unknown command List\n", 10},
        {{""}, kUsage, "service: Unknown command \n", 10},
        {{"check"}, kUsage, "service: No service specified for check\n", 10},
        {{"check", "echo"}, "Service echo: found\n", "", 0},
        {{"check", "mute", "more"}, "Service mute: found\n", "", 0},
        {{"check", "nosuch"}, "Service nosuch: not found\n", "", 0},
        {{"check", ""}, "Service : not found\n", "", 0},
        {{"call"}, kUsage, "service: No service specified for call\n", 10},
        {{"call", "echo"}, kUsage, "service: No code specified for call\n", 10},
        {{"call", "nosuch", "1"}, "", "service: Service nosuch does not exist\n", 10},
        {{"call", "mute", "1"}, "", "service: Service mute does not exist\n", 10},
        {{"call", "broken", "1"}, "", "service: Service broken does not exist\n", 10},
        {{"call", "echo", "1", "bogus"}, kUsage, "service: unknown option bogus\n", 10},
        {{"call", "echo", "1", "s16", "x", "i32"},
         kUsage,
         "service: no integer supplied for 'i32'\n",
         10},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& word : c.words) {
            line += " '" + word + "'";
        }
        SCOPED_TRACE("service" + line);
        const Outcome result = run(c.words);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
    }
}

TEST_F(CommandLineTest, OptionsStopTheCommandBeforeAnyLookup) {
    for (const char* option : {"-h", "-?", "-x"}) {
        run({option, "list"});
        run({option, "check", "echo"});
        run({option, "call", "echo", "1"});
    }
    // The fixture's counters cover all nine runs, so a single lookup in one of them would show.
    EXPECT_EQ(manager_->lookups, 0);
    EXPECT_EQ(manager_->enumerations, 0);
    EXPECT_TRUE(echo_->transactions.empty());
}

TEST_F(CommandLineTest, ListQueriesEachFoundServiceOnce) {
    EXPECT_EQ(run({"list"}).out, kListing);
    EXPECT_EQ(manager_->enumerations, 1);
    // Five names are listed, and ghost is looked up as well although it has no service; the loop
    // below covers the four that do.
    EXPECT_EQ(manager_->lookups, 5);
    for (const auto& [name, service] : manager_->services) {
        ASSERT_EQ(service->transactions.size(), 1u);
        EXPECT_EQ(service->transactions[0].code, velorin::kTokenQueryCode);
        EXPECT_EQ(service->transactions[0].flags, 0u);
        EXPECT_TRUE(service->transactions[0].data.empty());
    }
}

TEST_F(CommandLineTest, ListWithoutServices) {
    // The services stay registered; the listing goes by the enumerated names alone.
    manager_->listed.clear();
    EXPECT_EQ(run({"list"}).out, "Found 0 services:\n");
}

TEST_F(CommandLineTest, CallSendsTokenThenArgumentsAndPrintsTheReply) {
    velorin::Parcel reply;
    reply.writeInt32(FakeService::kReplyValue);
    velorin::Parcel expected;
    expected.writeInterfaceToken(velorin::String16(kEchoToken.c_str()));
    expected.writeInt32(7);
    expected.writeString16(velorin::String16("hi"));
    expected.writeStrongBinder(nullptr);

    const Outcome result = run({"call", "echo", "3", "i32", "7", "s16", "hi", "null"});

    EXPECT_EQ(result.out, "Result: " + printed(reply) + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_EQ(echo_->transactions.size(), 2u);
    // The token query comes first, because its answer opens the data of the call that follows.
    EXPECT_EQ(echo_->transactions[0].code, velorin::kTokenQueryCode);
    EXPECT_EQ(echo_->transactions[1].code, 3u);
    EXPECT_EQ(echo_->transactions[1].flags, 0u);
    EXPECT_EQ(echo_->transactions[1].data, fakes::bytesOf(expected));
}

TEST_F(CommandLineTest, CallCodeIsReadAsDecimalModulo2To32) {
    // The code abc counts as 0 and the call is still sent. -1 wraps to 0xFFFFFFFF, and 4294967298
    // is 2^32 + 2, which leaves 2.
    const struct {
        const char* code;
        uint32_t expected;
    } cases[] = {
        {"abc", 0}, {"0x10", 0}, {"7up", 7}, {"-1", 0xFFFFFFFFu}, {"4294967298", 2},
    };
    for (const auto& c : cases) {
        // Each run adds a token query and a call, so without clearing, the count of 2 would hold
        // for the first row alone.
        echo_->transactions.clear();
        EXPECT_EQ(run({"call", "echo", c.code}).exitStatus, 0);
        ASSERT_EQ(echo_->transactions.size(), 2u);
        EXPECT_EQ(echo_->transactions[1].code, c.expected) << c.code;
    }
}

TEST_F(CommandLineTest, FailedCallIsReportedAfterItsResult) {
    const Outcome result = run({"call", "dead", "1"});
    // The reply is printed even though the call failed, here as an empty parcel, and the
    // diagnostic goes to err without the usage text.
    EXPECT_EQ(result.out, "Result: " + printed(velorin::Parcel()) + "\n");
    EXPECT_EQ(result.err, "service: call to dead failed: dead object (-3)\n");
    EXPECT_EQ(result.exitStatus, 10);
}

TEST_F(CommandLineTest, RefusedCallsSendOnlyTheTokenQuery) {
    const std::vector<std::vector<std::string>> refused = {
        {"call", "echo", "1", "s16", "x", "bogus"},
        {"call", "echo", "1", "i32"},
        {"call", "mute", "1"},
        {"call", "broken", "1"},
    };
    for (const auto& words : refused) {
        run(words);
    }
    // Two of the refused calls name echo, and each leaves its token query: the token is fetched
    // although the arguments turn out wrong, and an error in them stops the call even after s16 x
    // was accepted.
    EXPECT_EQ(echo_->transactions.size(), 2u);
    for (const auto& [name, service] : manager_->services) {
        for (const FakeService::Transaction& transaction : service->transactions) {
            EXPECT_EQ(transaction.code, velorin::kTokenQueryCode);
        }
    }
}

TEST_F(CommandLineTest, AFailingServiceManagerIsNoAnswer) {
    const velorin::String16 echo("echo");
    const velorin::String16 nosuch("nosuch");
    // A failed lookup is reported ahead of mistakes in the arguments: call nosuch 1 bogus says
    // nothing about bogus.
    const struct {
        std::vector<std::string> words;
        // Null means that the enumeration fails instead of a lookup.
        const velorin::String16* failingName;
        velorin::status_t failure;
        std::string err;
    } cases[] = {
        {{"check", "echo"},
         &echo,
         velorin::kDeadObject,
         "service: lookup of echo failed: dead object (-3)\n"},
        {{"check", "nosuch"},
         &nosuch,
         velorin::kPermissionDenied,
         "service: lookup of nosuch failed: permission denied (-7)\n"},
        {{"call", "echo", "1", "i32", "5"},
         &echo,
         velorin::kNoServiceManager,
         "service: lookup of echo failed: no service manager (-16)\n"},
        {{"call", "nosuch", "1", "bogus"},
         &nosuch,
         velorin::kLimitExceeded,
         "service: lookup of nosuch failed: limit exceeded (-13)\n"},
        {{"list"},
         nullptr,
         velorin::kNoServiceManager,
         "service: listing services failed: no service manager (-16)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // The manager is shared by the rows, so the failure set by the row before has to go first.
        manager_->lookupFailures.clear();
        manager_->enumerationFailure = velorin::kOk;
        if (c.failingName != nullptr) {
            manager_->lookupFailures[*c.failingName] = c.failure;
        } else {
            manager_->enumerationFailure = c.failure;
        }
        const Outcome result = run(c.words);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exitStatus, kExitNoServiceManager);
    }
    // A failed lookup yields no object, so echo did not even get a token query.
    EXPECT_TRUE(echo_->transactions.empty());
}

TEST_F(CommandLineTest, AFailedLookupInTheListingEndsItWithADiagnostic) {
    manager_->lookupFailures[velorin::String16("dead")] = velorin::kDeadObject;
    const Outcome result = run({"list"});
    EXPECT_EQ(result.out,
              "Found 5 services:\n"
              "0\tbroken: []\n"
              "1\tdead: []\n"
              "2\techo: [velorin.test.IEcho]\n"
              "3\tghost: []\n"
              "4\tmute: []\n");
    // The count is 1, not 2: ghost resolves to nothing as well, but its lookup reports no failure
    // and is left out.
    EXPECT_EQ(result.err, "service: lookup of 1 of the listed services failed: dead object (-3)\n");
    EXPECT_EQ(result.exitStatus, kExitNoServiceManager);
}

TEST_F(CommandLineTest, AFailedTokenQueryThatCarriesATokenGivesNone) {
    const auto leaky = manager_->add("leaky", "velorin.test.ILeaky");
    leaky->tokenStatus = velorin::kPermissionDenied;
    // The reply then holds the token along with the error status, so the test shows that the
    // status decides and not the reply's contents.
    leaky->tokenDespiteFailure = true;

    EXPECT_EQ(run({"list"}).out,
              "Found 6 services:\n"
              "0\tbroken: []\n"
              "1\tdead: [velorin.test.IDead]\n"
              "2\techo: [velorin.test.IEcho]\n"
              "3\tghost: []\n"
              "4\tmute: []\n"
              "5\tleaky: []\n");
    const Outcome call = run({"call", "leaky", "1"});
    EXPECT_EQ(call.out, "");
    EXPECT_EQ(call.err, "service: Service leaky does not exist\n");
    EXPECT_EQ(call.exitStatus, 10);
    // One token query comes from list and one from call; the call with code 1 was not sent.
    ASSERT_EQ(leaky->transactions.size(), 2u);
    for (const FakeService::Transaction& transaction : leaky->transactions) {
        EXPECT_EQ(transaction.code, velorin::kTokenQueryCode);
    }
}

// A service whose token query got no answer exists: the call says what went wrong instead of
// "does not exist", while the listing shows no token either way. An object's own answer with an
// error status still means no usable token.
TEST_F(CommandLineTest, ATokenQueryThatGotNoAnswerIsReportedByItsFailure) {
    // Timed out, dead object and protocol error count as no answer and are named in the
    // diagnostic; the other three are taken as the service's own answer.
    const struct {
        velorin::status_t status;
        std::string err;
    } cases[] = {
        {velorin::kTimedOut, "service: token query to q failed: timed out (-10)\n"},
        {velorin::kDeadObject, "service: token query to q failed: dead object (-3)\n"},
        {velorin::kProtocolError, "service: token query to q failed: protocol error (-14)\n"},
        {velorin::kPermissionDenied, "service: Service q does not exist\n"},
        {velorin::kUnknownTransaction, "service: Service q does not exist\n"},
        {velorin::kUnknownError, "service: Service q does not exist\n"},
    };
    const auto q = manager_->add("q", "velorin.test.IQ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        q->tokenStatus = c.status;
        q->transactions.clear();
        const Outcome call = run({"call", "q", "1"});
        EXPECT_EQ(call.out, "");
        EXPECT_EQ(call.err, c.err);
        EXPECT_EQ(call.exitStatus, 10);
        // Checked before list runs, because the listing sends q another token query.
        EXPECT_EQ(q->transactions.size(), 1u);
        EXPECT_EQ(run({"list"}).out,
                  "Found 6 services:\n0\tbroken: []\n1\tdead: [velorin.test.IDead]\n"
                  "2\techo: [velorin.test.IEcho]\n3\tghost: []\n4\tmute: []\n5\tq: []\n");
    }
}

TEST(TokenQueryTest, AsksAgainEachTimeAndNullGivesEmpty) {
    EXPECT_TRUE(queryInterfaceToken(nullptr).empty());
    auto service = velorin::sp<FakeService>::make("velorin.test.IEcho");
    EXPECT_EQ(queryInterfaceToken(service), velorin::String16("velorin.test.IEcho"));
    EXPECT_EQ(queryInterfaceToken(service), velorin::String16("velorin.test.IEcho"));
    // Two calls, two transactions: the answer to the first is not kept for the second.
    EXPECT_EQ(service->transactions.size(), 2u);
    // Within the token query's own limit, not that of every call.
    EXPECT_EQ(service->limits,
              std::vector<std::chrono::milliseconds>(2, velorin::tokenQueryTimeout()));
}

TEST(TokenQueryTest, AFailedQueryGivesNoTokenWhateverItsReplyHolds) {
    auto service = velorin::sp<FakeService>::make("velorin.test.ILeaky");
    service->tokenStatus = velorin::kDeadObject;
    service->tokenDespiteFailure = true;
    EXPECT_TRUE(queryInterfaceToken(service).empty());
    EXPECT_EQ(service->transactions.size(), 1u);
}

TEST(UsageTest, WrittenInOnePiece) {
    CaptureOutput out;
    writeUsage(out);
    // A single writeText call carries the whole text, so other writes to the same output cannot
    // land between its lines.
    EXPECT_EQ(out.writes, 1u);
    EXPECT_EQ(out.text.size(), 248u);
    EXPECT_EQ(out.text.substr(0, 23), "Usage: service [-h|-?]\n");
    EXPECT_EQ(out.text.back(), '\n');
}

TEST(UsageTest, IsTheSevenLinesByteForByte) {
    const std::string expected =
        "Usage: service [-h|-?]\n"
        "       service list\n"
        "       service check SERVICE\n"
        "       service call SERVICE CODE [i32 INT | s16 STR] ...\n"
        "Options:\n"
        "   i32: Write the integer INT into the send parcel.\n"
        "   s16: Write the UTF-16 string STR into the send parcel.\n";
    // Guards the literal above: its lines are 23, 20, 29, 57, 9, 52 and 58 bytes long, 248
    // together. A change to the usage text has to update this number here and in the test before.
    ASSERT_EQ(expected.size(), 248u);
    CaptureOutput out;
    writeUsage(out);
    EXPECT_EQ(out.text, expected);
}

}  // namespace
}  // namespace service_tool

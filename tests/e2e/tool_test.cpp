// The `service` binary against a real service manager and real services, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "hex.h"
#include "system.h"
#include "velorin/ipc.h"

namespace velorin::e2e {
namespace {

// The tool prints this on standard output even when a diagnostic goes to standard error. It leaves
// out null and intent, which call accepts too.
const std::string kUsage =
    "Usage: service [-h|-?]\n"
    "       service list\n"
    "       service check SERVICE\n"
    "       service call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";
const std::string kTestToken = kTestServiceToken;
// What a service started with --record writes for one token query. Tests repeat it once for each
// run of the tool that should reach the service.
const std::string kTokenQueryRecord = "code=1598968902 flags=0 size=0 fds=0 data=\n";

struct Expected {
    std::string out;
    std::string err;
    int exitCode = 0;
};

// Uses EXPECT rather than ASSERT, so one run reports mismatches in output, diagnostics and exit
// code together.
void expectRun(const RunResult& run, const Expected& expected) {
    EXPECT_EQ(run.out, expected.out);
    EXPECT_EQ(run.err, expected.err);
    EXPECT_EQ(run.exitCode, expected.exitCode);
}

// Same layout as kTokenQueryRecord, with size and bytes taken from a parcel the test builds
// itself, so the arguments are compared as they were encoded.
std::string callRecord(uint32_t code, const Parcel& data) {
    return "code=" + std::to_string(code) + " flags=0 size=" + std::to_string(data.dataSize()) +
           " fds=0 data=" + hex(data.data()) + "\n";
}

// The missing manager outranks the arguments: -h prints no usage and -x no option error. Exit code
// 20 sets this apart from the 10 given for bad arguments.
TEST(ToolWithoutServiceManager, SaysSoWhateverTheArguments) {
    System system;  // no daemon started: nothing listens on its socket
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"-x"}, {"list"}, {"check", "x"}, {"call", "x", "1"}}) {
        SCOPED_TRACE(arguments.empty() ? "(none)" : arguments[0]);
        expectRun(system.runTool(arguments),
                  {"", "service: Unable to get default service manager!\n", 20});
    }
}

class ToolEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { system.startServiceManager(); }
    RunResult tool(const std::vector<std::string>& arguments) { return system.runTool(arguments); }

    System system;
};

struct FrontEndCase {
    std::vector<std::string> arguments;
    Expected expected;
};

TEST_F(ToolEndToEnd, FrontEnd) {
    system.startTestService("svc");
    // This message starts with the path of the binary, where the tool's other diagnostics start
    // with "service:".
    const std::string invalidOption =
        std::string(VELORIN_SERVICE_BINARY) + ": invalid option -- 'x'\n";
    // An option ahead of the command decides the outcome, so "-h list" lists nothing. After "--"
    // or a command word, options are no longer read as such: "check svc -h" just checks svc.
    // Command names are case sensitive, and an empty word is an unknown command, while no words at
    // all give the usage with exit code 0.
    const FrontEndCase cases[] = {
        {{}, {kUsage, "", 0}},
        {{"-h"}, {kUsage, "", 0}},
        {{"-?"}, {kUsage, "", 0}},
        {{"-h?"}, {kUsage, "", 0}},
        {{"-h", "list"}, {kUsage, "", 0}},
        {{"-?", "check", "svc"}, {kUsage, "", 0}},
        {{"-x"}, {kUsage, invalidOption, 10}},
        {{"-x", "list"}, {kUsage, invalidOption, 10}},
        {{"--"}, {kUsage, "", 0}},
        {{"--", "check", "svc"}, {"Service svc: found\n", "", 0}},
        {{"check", "svc", "-h"}, {"Service svc: found\n", "", 0}},
        {{"-"}, {kUsage, "service: Unknown command -\n", 10}},
        {{"CHECK", "svc"}, {kUsage, "service: Unknown command CHECK\n", 10}},
        {{"List"}, {kUsage, "service: Unknown command List\n", 10}},
        {{""}, {kUsage, "service: Unknown command \n", 10}},
    };
    for (const FrontEndCase& row : cases) {
        // The brackets tell an empty word, traced as "[] ", from no words, traced as nothing.
        std::string trace;
        for (const std::string& word : row.arguments)
            trace += "[" + word + "] ";
        SCOPED_TRACE(trace);
        expectRun(tool(row.arguments), row.expected);
    }
}

// Only a missing name is an error. A service that is not found still exits with 0, so scripts have
// to read the output, and words after the name are ignored.
TEST_F(ToolEndToEnd, Check) {
    const std::string record = system.dir().file("record");
    system.startTestService("svc", {"--record", record});
    expectRun(tool({"check"}), {kUsage, "service: No service specified for check\n", 10});
    expectRun(tool({"check", "svc"}), {"Service svc: found\n", "", 0});
    expectRun(tool({"check", "svc", "more", "words"}), {"Service svc: found\n", "", 0});
    expectRun(tool({"check", "nosuch"}), {"Service nosuch: not found\n", "", 0});
    expectRun(tool({"check", ""}), {"Service : not found\n", "", 0});
    expectRun(tool({"check", "n\xc3\xa4me"}), {"Service n\xc3\xa4me: not found\n", "", 0});
    EXPECT_EQ(readFile(record), "") << "check never contacts the service itself";
}

TEST_F(ToolEndToEnd, ListOfNoServices) {
    expectRun(tool({"list"}), {"Found 0 services:\n", "", 0});
}

// Registration order is b, a, c, d, but the listing is sorted by name. An empty token and a failed
// token query look the same, as empty brackets. In d.wide each UTF-16 unit outside ASCII becomes
// one "?": one for the accented letter, two for the emoji, which is a surrogate pair.
TEST_F(ToolEndToEnd, ListShowsEveryServiceWithItsToken) {
    system.startTestService("b.plain");
    system.startTestService("a.empty", {"--token", ""});
    system.startTestService("c.failing", {"--token-status", "-1"});
    system.startTestService("d.wide", {"--token", "t\xc3\xb6k\xf0\x9f\x98\x80n"});
    const Expected expected = {
        "Found 4 services:\n"
        "0\ta.empty: []\n"
        "1\tb.plain: [" +
            kTestToken +
            "]\n"
            "2\tc.failing: []\n"
            "3\td.wide: [t?k??n]\n",
        "", 0};
    expectRun(tool({"list"}), expected);
    expectRun(tool({"list", "extra", "-h"}), expected);
}

TEST_F(ToolEndToEnd, ListWritesNoControlCharacterOfAToken) {
    // A terminal's title and bell, a return over the line, a line end that forges the listing,
    // DEL and a C1 control sequence introducer.
    system.startTestService("ctl", {"--token",
                                    "a\x1b]0;owned\x07"
                                    "b\rc\nFound 0 services:\x7f\xc2\x9b"
                                    "2J"});
    expectRun(tool({"list"}),
              {"Found 1 services:\n0\tctl: [a?]0;owned?b?c?Found 0 services:??2J]\n", "", 0});
}

// The status decides, not the reply's content: list shows empty brackets and call reports the
// service as missing. Two runs leave two token queries in the record, so the call with code 1 was
// never sent.
TEST_F(ToolEndToEnd, AFailedTokenQueryThatCarriesATokenGivesNone) {
    const std::string record = system.dir().file("record");
    system.startTestService("leaky",
                            {"--token-status", "-1", "--token-on-failure", "--record", record});
    expectRun(tool({"list"}), {"Found 1 services:\n0\tleaky: []\n", "", 0});
    expectRun(tool({"call", "leaky", "1", "i32", "5"}),
              {"", "service: Service leaky does not exist\n", 10});
    EXPECT_EQ(readFile(record), kTokenQueryRecord + kTokenQueryRecord)
        << "the service got the token queries and nothing else";
}

class ToolCall : public ToolEndToEnd {
  protected:
    // The base SetUp has to run first, since svc can only register with a running manager. With
    // --echo, svc returns the arguments of code 1; the other codes called here get an empty reply.
    void SetUp() override {
        ToolEndToEnd::SetUp();
        record = system.dir().file("record");
        system.startTestService("svc", {"--record", record, "--echo"});
    }
    // The start of the parcel the tool should send: the service's interface token. Tests append
    // the typed arguments after it, in command line order.
    Parcel request() const {
        Parcel parcel;
        parcel.writeInterfaceToken(String16(kTestToken.c_str()));
        return parcel;
    }
    std::string recorded() const { return readFile(record); }

    std::string record;
};

// The record stays empty, so not even a token query goes out before the name and code are known to
// be present.
TEST_F(ToolCall, MissingNameOrCodeSendsNothing) {
    expectRun(tool({"call"}), {kUsage, "service: No service specified for call\n", 10});
    expectRun(tool({"call", "svc"}), {kUsage, "service: No code specified for call\n", 10});
    EXPECT_EQ(recorded(), "");
}

// An unregistered name, an empty token and a failed token query give the same message. The two
// registered services each see one token query and no call.
TEST_F(ToolCall, ServicesThatDoNotExist) {
    const std::string emptyRecord = system.dir().file("empty-record");
    const std::string failingRecord = system.dir().file("failing-record");
    system.startTestService("empty", {"--token", "", "--record", emptyRecord});
    system.startTestService("failing", {"--token-status", "-7", "--record", failingRecord});
    for (const std::string name : {"nosuch", "empty", "failing"}) {
        expectRun(tool({"call", name, "1", "i32", "5"}),
                  {"", "service: Service " + name + " does not exist\n", 10});
    }
    EXPECT_EQ(readFile(emptyRecord), kTokenQueryRecord);
    EXPECT_EQ(readFile(failingRecord), kTokenQueryRecord);
}

TEST_F(ToolCall, SendsTheTokenAloneAndPrintsTheReply) {
    expectRun(tool({"call", "svc", "3"}), {"Result: Parcel(0 bytes)\n", "", 0});
    EXPECT_EQ(recorded(), kTokenQueryRecord + callRecord(3, request()));
}

// The 20 bytes are two integers of 4 bytes, the string length 2 in 4 bytes, and "hi" with its
// terminator, 6 bytes padded to 8. The interface token is not part of the echo.
TEST_F(ToolCall, PrintsTheReplyAsAHexDump) {
    expectRun(tool({"call", "svc", "1", "i32", "7", "i32", "-1", "s16", "hi"}),
              {"Result: Parcel(20 bytes)\n"
               "  0000: 07 00 00 00 ff ff ff ff  02 00 00 00 68 00 69 00  |............h.i.|\n"
               "  0010: 00 00 00 00                                       |....|\n",
               "", 0});
}

// Reading skips leading space and stops at the first character that is not a digit, so "7up" gives
// 7, while "0x10" and "abc" give 0 and are still sent. The result is cut to 32 bits: -1 becomes
// 0xffffffff, and 4294967297, which is 2^32 + 1, becomes 1.
TEST_F(ToolCall, CodeIsReadAsADecimalNumber) {
    struct {
        std::string word;
        uint32_t code;
    } const cases[] = {{"abc", 0},          {"0x10", 0}, {"7up", 7},
                       {"-1", 0xffffffffu}, {" 12", 12}, {"4294967297", 1}};
    // The service appends to one record across runs, so the expectation grows by a query and a
    // call per row and is compared once at the end.
    std::string expected = "";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.word);
        expectRun(tool({"call", "svc", row.word}), {"Result: Parcel(0 bytes)\n", "", 0});
        expected += kTokenQueryRecord + callRecord(row.code, request());
    }
    EXPECT_EQ(recorded(), expected);
}

// Pairs the words on the command line with a function that writes the same values into a parcel.
// The lambdas capture nothing, so they convert to plain function pointers.
struct ArgumentCase {
    std::vector<std::string> words;
    void (*build)(Parcel&);
};

TEST_F(ToolCall, TypedArgumentsLandInTheSendParcel) {
    const ArgumentCase cases[] = {
        {{"i32", "7", "s16", "hi", "null"},
         [](Parcel& p) {
             p.writeInt32(7);
             p.writeString16(String16("hi"));
             p.writeStrongBinder(nullptr);
         }},
        {{"s16", ""}, [](Parcel& p) { p.writeString16(String16("")); }},
        {{"s16", "gr\xc3\xbc\xc3\x9f"},
         [](Parcel& p) { p.writeString16(String16(u"gr\u00fc\u00df")); }},
        {{"null", "null"},
         [](Parcel& p) {
             p.writeStrongBinder(nullptr);
             p.writeStrongBinder(nullptr);
         }},
        {{"intent"},
         [](Parcel& p) {
             // A bare intent writes seven values. The next row shows that the first is the action,
             // the fourth the launch flags and the fifth the component; an absent string is
             // written as -1 and absent flags as 0.
             for (const int32_t value : {-1, -1, -1, 0, -1, 0, -1})
                 p.writeInt32(value);
         }},
        {{"i32", "1", "intent", "action=A", "launchFlags=16", "component=B", "categories=x,y"},
         [](Parcel& p) {
             p.writeInt32(1);
             p.writeString16(String16("A"));
             p.writeInt32(-1);
             p.writeInt32(-1);
             p.writeInt32(16);
             p.writeString16(String16("B"));
             // The last two values match those of a bare intent: categories=x,y is accepted but
             // changes nothing in the parcel.
             p.writeInt32(0);
             p.writeInt32(-1);
         }},
    };
    std::string expected;
    for (const ArgumentCase& row : cases) {
        std::vector<std::string> arguments = {"call", "svc", "9"};
        arguments.insert(arguments.end(), row.words.begin(), row.words.end());
        const RunResult run = tool(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // The token has to be written before build() adds the arguments, or the bytes would not
        // match what the tool sends.
        Parcel parcel = request();
        row.build(parcel);
        expected += kTokenQueryRecord + callRecord(9, parcel);
    }
    EXPECT_EQ(recorded(), expected);
}

// Arguments are parsed after the token query, so the service sees the query but no call, even when
// earlier words were valid, as in "i32 1 s16". A word after intent that is not one of its settings
// is taken as the next option, which is how "" and "=" end up in the diagnostic.
TEST_F(ToolCall, ABadArgumentSendsNothing) {
    struct {
        std::vector<std::string> words;
        std::string diagnostic;
    } const cases[] = {
        {{"bogus"}, "service: unknown option bogus\n"},
        {{"s16", "x", "i32"}, "service: no integer supplied for 'i32'\n"},
        {{"i32", "1", "s16"}, "service: no string supplied for 's16'\n"},
        {{"I32", "1"}, "service: unknown option I32\n"},
        {{"intent", "action=A", ""}, "service: unknown option \n"},
        {{"intent", "="}, "service: unknown option =\n"},
    };
    for (const auto& row : cases) {
        std::vector<std::string> arguments = {"call", "svc", "1"};
        arguments.insert(arguments.end(), row.words.begin(), row.words.end());
        SCOPED_TRACE(row.diagnostic);
        expectRun(tool(arguments), {kUsage, row.diagnostic, 10});
    }
    // One query per row: six rows, six lines, and no call record between them.
    std::string tokenQueriesOnly;
    for (size_t i = 0; i < std::size(cases); ++i)
        tokenQueriesOnly += kTokenQueryRecord;
    EXPECT_EQ(recorded(), tokenQueriesOnly);
}

// The token query succeeds here and the call itself fails, so the result line with an empty parcel
// is still printed, and the failure shows in the diagnostic and exit code 10.
TEST_F(ToolCall, AFailedCallIsReportedAsAFailure) {
    system.startTestService("refuser", {"--status", "-2"});
    expectRun(tool({"call", "refuser", "4"}),
              {"Result: Parcel(0 bytes)\n",
               "service: call to refuser failed: unknown transaction (-2)\n", 10});
}

}  // namespace
}  // namespace velorin::e2e

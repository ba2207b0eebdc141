// A service manager that fails under a command (it refuses, its connection ends, its answer is
// none) is told apart from one that answers "no such name": by the runtime's status, and by the
// tool's diagnostic and exit status 20. The test plays the service manager.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client.h"
#include "protocol/service_manager_protocol.h"
#include "scripted_peer.h"
#include "system.h"
#include "tool_run.h"
#include "velorin/ipc.h"

namespace velorin::e2e {
namespace {

using Script = std::function<void(ScriptedServiceManager&)>;

// Answers the listing with `names` on one page.
void listing(ScriptedServiceManager& manager, const std::vector<std::string>& names) {
    // An ASSERT that fails in these helpers returns from the helper alone, and the script that
    // called it goes on. The loop over the cases looks for such failures with HasFailure once the
    // script is done.
    ASSERT_TRUE(manager.expectRequest(protocol::kListServices));
    ASSERT_EQ(manager.reply(kOk, ScriptedServiceManager::listReply(names, false)), kOk);
}

void answerNext(ScriptedServiceManager& manager, uint32_t code, status_t status) {
    ASSERT_TRUE(manager.expectRequest(code));
    ASSERT_EQ(manager.reply(status), kOk);
}

void endAtNext(ScriptedServiceManager& manager, uint32_t code) {
    // The request is taken but not answered, so the client is already waiting for its reply when
    // the connection ends.
    ASSERT_TRUE(manager.expectRequest(code));
    manager.end();
}

TEST(ToolWithAFailingServiceManager, SaysSoAndEndsWithStatus20) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        Script script;
        std::string out;
        std::string err;
    };
    // In each case `out` and `err` are compared whole. A failure before there is anything to list
    // leaves `out` empty, while one during the lookups that follow a listing still prints the
    // names, with empty brackets for those without a token.
    const Case cases[] = {
        {"check, refused",
         {"check", "svc"},
         [](ScriptedServiceManager& m) {
             // The status sent here comes back in the tool's diagnostic as text and number:
             // kPermissionDenied as "permission denied (-7)".
             answerNext(m, protocol::kFindService, kPermissionDenied);
         },
         "",
         "service: lookup of svc failed: permission denied (-7)\n"},
        {"check, the service manager ends",
         {"check", "svc"},
         [](ScriptedServiceManager& m) { endAtNext(m, protocol::kFindService); },
         "",
         "service: lookup of svc failed: no service manager (-16)\n"},
        {"call, refused",
         {"call", "svc", "1", "i32", "5"},
         [](ScriptedServiceManager& m) { answerNext(m, protocol::kFindService, kLimitExceeded); },
         "",
         "service: lookup of svc failed: limit exceeded (-13)\n"},
        {"call, an answer without a reference",
         {"call", "svc", "1"},
         [](ScriptedServiceManager& m) { answerNext(m, protocol::kFindService, kOk); },
         "",
         "service: lookup of svc failed: protocol error (-14)\n"},
        {"list, refused",
         {"list"},
         [](ScriptedServiceManager& m) { answerNext(m, protocol::kListServices, kWouldBlock); },
         "",
         "service: listing services failed: would block (-19)\n"},
        {"list, a page that goes back",
         {"list"},
         [](ScriptedServiceManager& m) {
             // The first page ends at "b" and promises more, so the tool asks for what follows
             // "b". The second page then offers "a", which lies before it. The tool must refuse
             // the whole listing, and even the good first page is not printed.
             ASSERT_TRUE(m.expectRequest(protocol::kListServices));
             ASSERT_EQ(m.reply(kOk, ScriptedServiceManager::listReply({"a", "b"}, true)), kOk);
             String16 after;
             ASSERT_TRUE(m.expectRequest(protocol::kListServices, &after));
             EXPECT_EQ(after, String16("b"));
             ASSERT_EQ(m.reply(kOk, ScriptedServiceManager::listReply({"a"}, false)), kOk);
         },
         "",
         "service: listing services failed: protocol error (-14)\n"},
        {"list, the service manager ends mid-listing",
         {"list"},
         [](ScriptedServiceManager& m) {
             // The listing is followed by one lookup per name. That of "a" is answered with no
             // such service, which is no failure; that of "b" loses the connection, and that of
             // "c" finds no service manager any more. Hence 2 failed lookups of 3.
             listing(m, {"a", "b", "c"});
             ASSERT_TRUE(m.expectRequest(protocol::kFindService));
             ASSERT_EQ(m.reply(kOk, ScriptedServiceManager::nullReply()), kOk);
             endAtNext(m, protocol::kFindService);
         },
         "Found 3 services:\n0\ta: []\n1\tb: []\n2\tc: []\n",
         "service: lookup of 2 of the listed services failed: no service manager (-16)\n"},
        {"list, one lookup refused",
         {"list", "x"},
         [](ScriptedServiceManager& m) {
             // The reverse of the case above: the first lookup fails and the second is answered.
             // The tool must go on after a refusal, so the script expects another request, and it
             // counts 1 failure.
             listing(m, {"a", "b"});
             answerNext(m, protocol::kFindService, kLimitExceeded);
             ASSERT_TRUE(m.expectRequest(protocol::kFindService));
             ASSERT_EQ(m.reply(kOk, ScriptedServiceManager::nullReply()), kOk);
         },
         "Found 2 services:\n0\ta: []\n1\tb: []\n",
         "service: lookup of 1 of the listed services failed: limit exceeded (-13)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        System system;  // no daemon: the test plays the service manager at its socket
        // Has to listen before the tool starts, as the tool connects to this socket on its own.
        ScriptedServiceManager manager(system.socketPath());
        ToolRun tool(system, c.arguments);
        c.script(manager);
        if (HasFailure()) {
            manager.end();  // a script gone wrong leaves the tool waiting on no one
        }
        // The tool runs beside the script, so its output and exit code are collected only after
        // the script has given its last answer.
        const RunResult result = tool.finish(kStepGuard);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exitCode, 20);
    }
}

TEST(ServiceManagerClient, TellsAnAnswerFromAFailureByStatus) {
    System system;
    ScriptedServiceManager manager(system.socketPath());
    // The client's calls and the script below run side by side and must match step by step: a call
    // added to one needs its request in the other.
    ClientProcess client(system, [](ServiceManager& sm) {
        // Starts as a status that no check here expects, so the first kOk must have been written
        // by findService itself.
        status_t status = kUnknownError;
        // A null object with kOk means that the name is not registered. The next check gets null
        // as well, and only the status tells the refusal apart.
        if (sm.findService(String16("nosuch"), &status) != nullptr || status != kOk)
            return 1;
        if (sm.findService(String16("refused"), &status) != nullptr || status != kPermissionDenied)
            return 2;
        // The script sends "a" and "b" on separate pages, so a size of 2 shows that the client
        // asked for the second page and joined the two.
        if (sm.enumerateServices(&status).size() != 2 || status != kOk)
            return 3;
        if (sm.findService(String16("late"), &status) != nullptr || status != kNoServiceManager)
            return 4;
        // By now no one listens at the path, so this call reaches no script step and must fail by
        // itself, with an empty list.
        if (!sm.enumerateServices(&status).empty() || status != kNoServiceManager)
            return 5;
        return 0;
    });
    String16 name;
    ASSERT_TRUE(manager.expectRequest(protocol::kFindService, &name));
    EXPECT_EQ(name, String16("nosuch"));
    ASSERT_EQ(manager.reply(kOk, ScriptedServiceManager::nullReply()), kOk);
    ASSERT_TRUE(manager.expectRequest(protocol::kFindService, &name));
    EXPECT_EQ(name, String16("refused"));
    ASSERT_EQ(manager.reply(kPermissionDenied), kOk);
    // Two pages.
    ASSERT_TRUE(manager.expectRequest(protocol::kListServices));
    ASSERT_EQ(manager.reply(kOk, ScriptedServiceManager::listReply({"a"}, true)), kOk);
    ASSERT_TRUE(manager.expectRequest(protocol::kListServices, &name));
    // The second page is asked for by the last name of the first, not by a number or an offset.
    EXPECT_EQ(name, String16("a"));
    ASSERT_EQ(manager.reply(kOk, ScriptedServiceManager::listReply({"b"}, false)), kOk);
    ASSERT_TRUE(manager.expectRequest(protocol::kFindService, &name));
    EXPECT_EQ(name, String16("late"));
    // Ends while the lookup of "late" waits for its reply.
    manager.end();
    EXPECT_EQ(client.wait(), 0);
}

}  // namespace
}  // namespace velorin::e2e

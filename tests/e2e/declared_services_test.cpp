// Declared services started on their first lookup, by a real daemon, as real processes: one start
// for many waiting lookups; starts that fail, exit or hang, each answered with its own status and
// tried again; a user who may not look a name up cannot start it; a declaration that root does
// not own is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "quotas.h"
#include "service_starts.h"
#include "statistics_server.h"
#include "system.h"
#include "transport/frame.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

using servicemanager::kMaxStartsPerWindow;
using servicemanager::kMaxWaitingLookupsPerUser;

// Stands for a user without root's rights: client processes run under it, and one declaration file
// is handed over to it.
const UserIdentity kOutsider{65534, 65534};
constexpr size_t kWaitingLookups = 100;

// The lines of a file that may not be there yet: each start of a wrapper appends its pid.
size_t linesOf(const std::string& path) {
    // A file that does not exist counts as zero starts, so a test can assert that nothing ran
    // without creating it first.
    const std::string text = ::access(path.c_str(), F_OK) == 0 ? readFile(path) : std::string();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Unlike the other fixtures, this one does not start the daemon in SetUp: each test first writes
// its declarations, gates and policy, then calls startDaemon(). Wrappers record the pids they run
// under, which serves both to count starts and to clean up afterwards.
class DeclaredServices : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs; it then finds
        // started_ empty and does nothing.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: declarations belong to root, services run as others";
        }
        ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
    }

    // The services the daemon started run in sessions of their own and outlive it: each goes with
    // its test.
    void TearDown() override {
        // A path is listed as soon as a wrapper is written, so its file is missing when the
        // service was never started.
        for (const std::string& path : started_) {
            if (::access(path.c_str(), F_OK) != 0) {
                continue;
            }
            // One pid per start, read until the text ends. A pid whose process is already gone
            // makes kill fail, which is ignored.
            std::istringstream pids(readFile(path));
            for (pid_t pid = 0; pids >> pid;) {
                ::kill(pid, SIGKILL);
            }
        }
    }

    std::string folder() const { return system.dir().file("services"); }

    // Declares `name` in FILE.service with the lines `body` after it.
    void declare(const std::string& file, const std::string& name, const std::string& body) {
        const std::string path = folder() + "/" + file + ".service";
        writeFile(path, "name " + name + "\n" + body);
        // Sets the mode outright, so that the umask of whoever runs the tests has no say in it.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }

    // A program that counts its starts in STARTS and, once the test writes a line to the FIFO
    // `gate` (when there is one), becomes the test service registering `name`.
    std::string wrapper(const std::string& name, const std::string& gate = "") {
        // Declare the returned path in a `run` line. The script is named after the service, so
        // each service name has one script and one file of starts.
        const std::string path = system.dir().file("start-" + name);
        // Appending keeps earlier starts: two starts leave two lines. The line is written before
        // the gate is read and before the service registers, so once a lookup has found the
        // service, its start has been counted.
        std::string script = "#!/bin/sh\necho $$ >>" + starts(name) + "\n";
        if (!gate.empty()) {
            // Opening a FIFO to read blocks until someone opens it to write, so the script stops
            // here, started but not registered.
            script += "read line <" + gate + "\n";
        }
        // exec keeps the shell's pid, so the pid written above is the service's own and killing it
        // in TearDown ends the service.
        script += "exec " + std::string(VELORIN_TEST_SERVICE_BINARY) + " " + name + "\n";
        writeFile(path, script);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string cannot do.
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    }
    // Besides naming the file, this enters it for TearDown, once however often it is asked for.
    // wrapper() calls it while building the script, so the entry exists before anything can start.
    std::string starts(const std::string& name) {
        const std::string path = system.dir().file("starts-" + name);
        if (std::find(started_.begin(), started_.end(), path) == started_.end()) {
            started_.push_back(path);
        }
        return path;
    }

    // `more` goes after the folder option, as with the policy test's {"--policy", policy}.
    void startDaemon(const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments{"--services", folder()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        system.startServiceManager(arguments);
    }

    // Looks up as the test's own user, root, over a fresh connection. The status and found->found
    // say different things: an undeclared name gives kOk with found false, a failed start gives an
    // error status.
    status_t lookUp(const std::string& name, protocol::FindReply* found) {
        WireConnection client = WireConnection::to(system.socketPath());
        return client.lookUp(String16(name), found);
    }

    System system;
    std::vector<std::string> started_;
};

// The gate keeps the service from registering until all the lookups are known to be in; otherwise
// an early registration could answer the later ones without their ever waiting.
TEST_F(DeclaredServices, AHundredLookupsWaitForOneStartAndAreAllAnswered) {
    const std::string gate = system.dir().file("gate");
    // The FIFO must exist before a lookup can start the wrapper, whose `read` would otherwise fail
    // instead of waiting.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    declare("echo", "declared.echo", "run " + wrapper("declared.echo", gate) + "\nuser root\n");
    startDaemon();

    // Holds every connection open until its reply has been read.
    std::vector<WireConnection> clients;
    for (size_t i = 0; i < kWaitingLookups; ++i) {
        clients.push_back(WireConnection::to(system.socketPath()));
        Parcel find;
        ASSERT_EQ(protocol::write(protocol::FindRequest{String16("declared.echo")}, &find), kOk);
        ASSERT_EQ(clients.back().send(protocol::FindRequest::kCode, find), kOk);
        // The token query behind it is answered at once: the lookup is in, and waits.
        ASSERT_EQ(clients.back().tokenQuery(), kOk) << "lookup " << i;
    }
    // The service may register now. The wrapper has been started, and opens the gate to read.
    const UniqueFd opened(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    // The open above blocks until the wrapper opens the FIFO to read, so getting here shows that
    // it is running.
    ASSERT_TRUE(opened.valid());
    // The newline is what completes the script's `read`.
    ASSERT_EQ(::write(opened.get(), "go\n", 3), 3);
    // Each reply waits in its own connection's socket, so reading them in the order of sending
    // works whatever order the daemon answered in.
    for (WireConnection& client : clients) {
        transport::Frame frame;
        ASSERT_EQ(client.receive(&frame, "the reply to a lookup that waited"), kOk);
        ASSERT_EQ(frame.header.status, kOk);
        Parcel data;
        ASSERT_EQ(ParcelTransport::setData(data, frame.payload, std::move(frame.descriptors)), kOk);
        protocol::FindReply found;
        ASSERT_EQ(protocol::read(data, &found), kOk);
        EXPECT_TRUE(found.found) << "each waiting lookup finds the service it started";
    }
    EXPECT_EQ(linesOf(starts("declared.echo")), 1u) << "one start for every lookup";
    EXPECT_NE(system.runTool({"check", "declared.echo"}).out.find("found"), std::string::npos);
    EXPECT_NE(system.runTool({"list"}).out.find("declared.echo"), std::string::npos);
}

TEST_F(DeclaredServices, ACheckStartsItAndAListingStartsNothing) {
    declare("quiet", "declared.quiet", "run " + wrapper("declared.quiet") + "\nuser root\n");
    startDaemon();
    EXPECT_EQ(system.runTool({"list"}).out.find("declared.quiet"), std::string::npos);
    EXPECT_EQ(linesOf(starts("declared.quiet")), 0u) << "a listing starts nothing";
    // The check returns only after the service has registered, so the count below can be read at
    // once, without polling.
    const RunResult checked = system.runTool({"check", "declared.quiet"});
    EXPECT_NE(checked.out.find("Service declared.quiet: found"), std::string::npos) << checked.err;
    EXPECT_EQ(linesOf(starts("declared.quiet")), 1u);
}

TEST_F(DeclaredServices, AStartThatFailsExitsOrHangsIsAnsweredWithItsStatusAndTriedAgain) {
    struct Case {
        const char* what;
        const char* body;
        status_t expected;
        const char* logged;
    };
    // Each log text belongs to one case only, so the counts below are not mixed up although all
    // cases share one daemon and one log. The sleep of 600 s far outlasts its 300 ms, so only the
    // time limit can end that wait.
    const Case cases[] = {
        {"cannot run", "run /nonexistent/program\nuser root\n", kStartFailed,
         "cannot run the command"},
        {"exits at once", "run /bin/false\nuser root\n", kStartFailed,
         "exited with status 1 before it registered"},
        {"hangs", "run /bin/sleep 600\nuser root\nstart-within 300\n", kStartTimedOut,
         "did not register within 300 ms"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        declare("case" + std::to_string(i), "declared.case" + std::to_string(i), cases[i].body);
    }
    startDaemon();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "declared.case" + std::to_string(i);
        // The second attempt shows that a failure is not remembered as the answer: it must cause a
        // start and a log line of its own.
        for (int attempt = 0; attempt < 2; ++attempt) {
            protocol::FindReply found;
            EXPECT_EQ(lookUp(name, &found), c.expected) << "attempt " << attempt;
        }
        const std::string log = system.serviceManagerLog();
        size_t failures = 0;
        for (size_t at = log.find(c.logged); at != std::string::npos;
             at = log.find(c.logged, at + 1)) {
            ++failures;
        }
        EXPECT_EQ(failures, 2u) << "each start tried and logged once:\n" << log;
    }
    // This is a third lookup of the case that exits at once. Were it refused for starting too
    // often, its status would still be kStartFailed, so the tool's message does not depend on the
    // rate limit.
    const RunResult checked = system.runTool({"check", "declared.case1"});
    EXPECT_NE(checked.err.find("start failed"), std::string::npos) << checked.err;
}

TEST_F(DeclaredServices, AServiceThatKeepsFailingIsStartedAtMostItsRateAndTheRestAnsweredAtOnce) {
    declare("failing", "declared.failing", "run /bin/false\nuser root\n");
    startDaemon();
    // Runs one time more than the limit: with a limit of 5, attempts 0 to 4 would start the
    // program and attempt 5 would be refused. Both give kStartFailed, so only the log below tells
    // them apart.
    for (size_t attempt = 0; attempt <= kMaxStartsPerWindow; ++attempt) {
        protocol::FindReply found;
        EXPECT_EQ(lookUp("declared.failing", &found), kStartFailed) << "attempt " << attempt;
    }
    const std::string log = system.serviceManagerLog();
    size_t starts = 0;
    for (size_t at = log.find("exited with status 1"); at != std::string::npos;
         at = log.find("exited with status 1", at + 1)) {
        ++starts;
    }
    EXPECT_EQ(starts, kMaxStartsPerWindow) << log;
    EXPECT_NE(log.find("not starting " + folder() + "/failing.service: started too often"),
              std::string::npos)
        << log;
}

// Two processes take turns. The outsider fills its limit and passes `waiting`; the test reads the
// statistics and opens the gate; the outsider collects its replies, waits once more and passes
// `answered`; the test then reads the statistics again.
TEST_F(DeclaredServices, AUsersWaitingLookupsUpToTheLimitAndNotOneMoreUntilAnswered) {
    const std::string gate = system.dir().file("gate");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    declare("slow", "declared.slow", "run " + wrapper("declared.slow", gate) + "\nuser root\n");
    declare("later", "declared.later", "run " + wrapper("declared.later") + "\nuser root\n");
    startDaemon();
    Handoff waiting;
    Handoff answered;
    const std::string socket = system.socketPath();
    ClientProcess outsider(
        system,
        [&](ServiceManager&) {
            WireConnection client = WireConnection::to(socket);
            Parcel find;
            // Each step that fails returns its own number, which becomes the exit code that
            // outsider.wait() compares with 0.
            if (protocol::write(protocol::FindRequest{String16("declared.slow")}, &find) != kOk) {
                return 1;
            }
            // At the limit every lookup waits; one past it is refused at once.
            for (size_t i = 0; i <= kMaxWaitingLookupsPerUser; ++i) {
                if (client.send(protocol::FindRequest::kCode, find) != kOk) {
                    return 2;
                }
            }
            // The refusal must be the first frame to arrive, although its lookup was sent last:
            // the others cannot be answered while the gate is shut.
            transport::Frame refused;
            if (client.receive(&refused) != kOk || refused.header.status != kLimitExceeded) {
                return 3;
            }
            waiting.pass();
            // One of the limit + 1 lookups was refused, which leaves exactly the limit to be
            // answered with kOk.
            for (size_t i = 0; i < kMaxWaitingLookupsPerUser; ++i) {
                transport::Frame frame;
                if (client.receive(&frame) != kOk || frame.header.status != kOk) {
                    return 4;
                }
            }
            // Answered, they are given back: a lookup may wait again.
            Parcel later;
            if (protocol::write(protocol::FindRequest{String16("declared.later")}, &later) != kOk ||
                client.send(protocol::FindRequest::kCode, later) != kOk ||
                client.tokenQuery() != kOk) {
                return 5;
            }
            transport::Frame found;
            if (client.receive(&found) != kOk || found.header.status != kOk) {
                return 6;
            }
            answered.pass();
            return 0;
        },
        &kOutsider);
    ASSERT_TRUE(waiting.take());
    // Each call runs the tool anew, so the text printed with a failure is a second reading, not
    // the one that was searched.
    const auto accounts = [&] {
        return runCommand({VELORIN_INTERFACE_TOOL_BINARY, "--json", "call",
                           servicemanager::kStatisticsName, "accounts"},
                          system.clientEnvironment())
            .out;
    };
    // Had the refused lookup been counted, `held` would be one above `limit` and this text would
    // not be found.
    const std::string held = "\"kind\": \"lookups waiting for a start\", \"held\": " +
                             std::to_string(kMaxWaitingLookupsPerUser) +
                             ", \"limit\": " + std::to_string(kMaxWaitingLookupsPerUser);
    EXPECT_NE(accounts().find(held), std::string::npos)
        << "the statistics at the limit, one past it not counted:\n"
        << accounts();
    const UniqueFd opened(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.valid());
    ASSERT_EQ(::write(opened.get(), "go\n", 3), 3);
    // Passed only after the last reply has been received, so no lookup of the outsider is still
    // waiting when the statistics are read.
    ASSERT_TRUE(answered.take());
    EXPECT_NE(accounts().find("\"kind\": \"lookups waiting for a start\", \"held\": 0,"),
              std::string::npos)
        << "given back as they were answered:\n"
        << accounts();
    EXPECT_EQ(outsider.wait(), 0);
    EXPECT_NE(system.serviceManagerLog().find("the user's limit of lookups waiting for a start"),
              std::string::npos)
        << "the refusal names its limit";
    EXPECT_EQ(linesOf(starts("declared.slow")), 1u);
}

TEST_F(DeclaredServices, TheStatisticsShowEachServicesStateAndItsLastFailure) {
    declare("failing", "declared.failing", "run /bin/false\nuser root\n");
    declare("up", "declared.up", "run " + wrapper("declared.up") + "\nuser root\n");
    startDaemon();
    const auto declared = [&] {
        return runCommand({VELORIN_INTERFACE_TOOL_BINARY, "--json", "call",
                           servicemanager::kStatisticsName, "declared"},
                          system.clientEnvironment())
            .out;
    };
    // Read before any lookup: asking for the statistics must itself leave the service stopped.
    const std::string before = declared();
    EXPECT_NE(before.find("\"names\": [\"declared.failing\"], \"state\": \"stopped\""),
              std::string::npos)
        << before;
    // Both lookups return only once their start has failed or succeeded, so the states read next
    // are final and need no polling.
    protocol::FindReply found;
    EXPECT_EQ(lookUp("declared.failing", &found), kStartFailed);
    EXPECT_EQ(lookUp("declared.up", &found), kOk);
    const std::string after = declared();
    EXPECT_NE(after.find("\"state\": \"failed\", \"pid\": 0, \"lastFailure\": \"exited with "
                         "status 1 before it registered\""),
              std::string::npos)
        << after;
    EXPECT_NE(after.find("\"names\": [\"declared.up\"], \"state\": \"running\""), std::string::npos)
        << after;
}

TEST_F(DeclaredServices, AUserWhoMayNotLookTheNameUpCannotStartIt) {
    declare("guarded", "declared.guarded", "run " + wrapper("declared.guarded") + "\nuser root\n");
    const std::string policy = system.dir().file("policy");
    // Only root is granted the lookup, so the outsider's is the one to be denied.
    writeFile(policy, "lookup user:root declared.guarded\n");
    startDaemon({"--policy", policy});

    ClientProcess outsider(
        system,
        [](ServiceManager& manager) {
            // Begins as kOk so that the denial must come from findService. A null object alone
            // would not do, since a name that is not found gives null too.
            status_t status = kOk;
            const sp<IBinder> found = manager.findService(String16("declared.guarded"), &status);
            return found == nullptr && status == kPermissionDenied ? 0 : 1;
        },
        &kOutsider);
    EXPECT_EQ(outsider.wait(), 0);
    EXPECT_EQ(linesOf(starts("declared.guarded")), 0u) << "refused before any start";
    protocol::FindReply found;
    // Comes after the count of zero, since this lookup does start the service. It also shows that
    // the declaration works, so the zero was due to the policy.
    EXPECT_EQ(lookUp("declared.guarded", &found), kOk) << "root may start it";
    EXPECT_TRUE(found.found);
    EXPECT_EQ(linesOf(starts("declared.guarded")), 1u);
}

TEST_F(DeclaredServices, ADeclarationThatRootDoesNotOwnOrThatIsMalformedIsRefusedAlone) {
    declare("foreign", "declared.foreign", "run " + wrapper("declared.foreign") + "\nuser root\n");
    // Done before the daemon starts. The rest of this declaration is valid, so its owner is the
    // only ground for refusing it.
    ASSERT_EQ(::chown((folder() + "/foreign.service").c_str(), kOutsider.uid, kOutsider.gid), 0);
    declare("broken", "declared.broken", "run relative/path\nuser root\n");
    declare("good", "declared.good", "run " + wrapper("declared.good") + "\nuser root\n");
    startDaemon();

    const std::string log = system.serviceManagerLog();
    EXPECT_NE(log.find(folder() + "/foreign.service:0: must belong to root"), std::string::npos)
        << log;
    EXPECT_NE(log.find(folder() + "/broken.service:2: run takes an absolute path"),
              std::string::npos)
        << log;
    for (const char* refused : {"declared.foreign", "declared.broken"}) {
        protocol::FindReply found;
        // A refused declaration leaves its name unknown: the lookup succeeds and finds nothing,
        // rather than failing with kStartFailed.
        EXPECT_EQ(lookUp(refused, &found), kOk) << refused;
        EXPECT_FALSE(found.found) << refused << " is not declared";
    }
    EXPECT_EQ(linesOf(starts("declared.foreign")), 0u);
    protocol::FindReply found;
    EXPECT_EQ(lookUp("declared.good", &found), kOk);
    EXPECT_TRUE(found.found) << "the others stand";
}

}  // namespace
}  // namespace velorin::e2e

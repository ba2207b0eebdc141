// The daemon's log: what each level keeps, and the priorities of its lines in the journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system.h"
#include "velorin/unique_fd.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

// A code the daemon does not know: asking for it is refused, which needs attention.
constexpr uint32_t kUnknownCode = 77;

// Creates the daemon's log file ahead of it, so that its device and inode are known: the value
// that JOURNAL_STREAM has when the daemon's stderr is the journal.
std::string journalStreamOf(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0) {
        ADD_FAILURE() << "cannot create " << path;
        return {};
    }
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Starts a service, calls it, stops it cleanly, and makes one request that the daemon refuses;
// then stops the daemon and returns its log.
std::string logOfAWorkingDay(System& system, const std::vector<std::string>& arguments,
                             const Environment& environment, bool withRefusal) {
    system.startServiceManager(arguments, 0, environment);
    ChildProcess& service = system.startTestService("quiet");
    EXPECT_EQ(system.runTool({"call", "quiet", "1"}).exitCode, 0);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << "the service did not stop cleanly";
    if (withRefusal) {
        WireConnection client = WireConnection::to(system.socketPath());
        Parcel reply;
        EXPECT_EQ(client.transact(kUnknownCode, Parcel(), &reply), kUnknownTransaction);
    }
    // The name is gone once the daemon has seen the service's channel close.
    EXPECT_EQ(system.runTool({"check", "quiet"}).out, "Service quiet: not found\n");
    const int status = system.stopServiceManager();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    return system.serviceManagerLog();
}

TEST(DaemonLogEndToEnd, ServicesThatStartAndStopCleanlyLogNothingByDefault) {
    System system;
    EXPECT_EQ(logOfAWorkingDay(system, {}, {}, false), "");
}

TEST(DaemonLogEndToEnd, EachLevelKeepsItsLinesAndTheJournalGetsTheirPriorities) {
    enum class Journal { kNone, kOurStderr, kAnotherStream };
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        Journal journal;
        // Each line's level ('3', '4' or '6') and text.
        std::vector<std::pair<char, std::string>> lines;
        bool prefixed;  // "<N>" instead of the program's name and the level's word
    };
    const std::string uid = std::to_string(::getuid());
    const std::string refusal = "refused request with code " + std::to_string(kUnknownCode) +
                                " from uid " + uid + " pid " + std::to_string(::getpid()) +
                                ": unknown transaction";
    const std::pair<char, std::string> listening{'6', "listening on SOCKET"};
    const std::pair<char, std::string> registered{'6', "registered \"quiet\" of uid " + uid};
    const std::pair<char, std::string> ended{
        '6', "ended registration \"quiet\" of uid " + uid + ": closed"};
    const std::pair<char, std::string> refused{'4', refusal};
    const std::pair<char, std::string> exiting{'6', "exiting on SIGTERM"};
    const Case cases[] = {
        {"default level", {}, Journal::kNone, {refused}, false},
        {"warning", {"--log-level", "warning"}, Journal::kNone, {refused}, false},
        {"notice", {"--log-level", "notice"}, Journal::kNone, {refused}, false},
        {"error", {"--log-level=error"}, Journal::kNone, {}, false},
        {"info",
         {"--log-level", "info"},
         Journal::kNone,
         {listening, registered, ended, refused, exiting},
         false},
        {"journal, default level", {}, Journal::kOurStderr, {refused}, true},
        {"journal, info",
         {"--log-level=info"},
         Journal::kOurStderr,
         {listening, registered, ended, refused, exiting},
         true},
        {"JOURNAL_STREAM of another stream", {}, Journal::kAnotherStream, {refused}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        System system;
        Environment environment;
        if (c.journal == Journal::kOurStderr) {
            environment.emplace_back("JOURNAL_STREAM",
                                     journalStreamOf(system.serviceManagerLogPath()));
        } else if (c.journal == Journal::kAnotherStream) {
            environment.emplace_back("JOURNAL_STREAM",
                                     journalStreamOf(system.dir().file("elsewhere")));
        }
        std::string expected;
        for (auto [level, text] : c.lines) {
            if (const size_t socket = text.find("SOCKET"); socket != std::string::npos) {
                text.replace(socket, 6, system.socketPath());
            }
            const char* word = level == '3' ? "error" : level == '4' ? "warning" : "info";
            expected += (c.prefixed ? std::string("<") + level + ">"
                                    : std::string("velorin-servicemanager: ") + word + ": ") +
                        text + "\n";
        }
        EXPECT_EQ(logOfAWorkingDay(system, c.arguments, environment, true), expected);
    }
}

TEST(DaemonLogEndToEnd, AnUnknownLevelIsAUsageError) {
    const struct {
        std::vector<std::string> arguments;
        const char* diagnostic;
    } cases[] = {
        {{"--log-level", "debug"},
         "velorin-servicemanager: error: --log-level needs error, warning, notice or info"},
        {{"--log-level="},
         "velorin-servicemanager: error: --log-level needs error, warning, notice or info"},
        {{"--log-level"}, "velorin-servicemanager: error: --log-level needs a value"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {VELORIN_SERVICEMANAGER_BINARY};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const RunResult result = runCommand(argv, {});
        EXPECT_EQ(result.exitCode, 2) << c.diagnostic;
        EXPECT_TRUE(result.err.starts_with(std::string(c.diagnostic) + "\nusage: ")) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace velorin::e2e

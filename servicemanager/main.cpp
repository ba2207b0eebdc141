// velorin-servicemanager: the name registry and connection broker.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/descriptor_limit.h"
#include "base/write_all.h"
#include "config_words.h"
#include "daemon.h"
#include "declared_services.h"
#include "listener.h"
#include "log.h"
#include "log_output.h"
#include "name_policy.h"
#include "name_state_file.h"
#include "quotas.h"
#include "transport/socket.h"
#include "velorin/readiness.h"
#include "velorin/service_manager.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace {

using velorin::kOk;
using velorin::status_t;
using velorin::UniqueFd;
using velorin::writeAll;
using velorin::servicemanager::IdResolver;
using velorin::servicemanager::loadNamePolicy;
using velorin::servicemanager::logAt;
using velorin::servicemanager::logDetail;
using velorin::servicemanager::LogLevel;
using velorin::servicemanager::logLine;
using velorin::servicemanager::NamePolicy;
using velorin::servicemanager::PolicyError;

// Kept apart from EXIT_FAILURE, which the later start and serving errors return, so that a caller
// can tell a bad command line from a daemon that could not run.
constexpr int kExitUsage = 2;
// A day: a ticket older than that is not worth keeping good.
constexpr uint32_t kMaxTicketLifeSeconds = 86400;

// The 86400 in the text is typed by hand and has to follow kMaxTicketLifeSeconds; the packaged
// folder is spliced in by literal concatenation, so its macro must stay a string literal.
constexpr std::string_view kUsage =
    "usage: velorin-servicemanager [--socket PATH] [--policy PATH] [--services DIR]...\n"
    "                              [--log-level LEVEL] [--ticket-life SECONDS] [--help]\n"
    "\n"
    "The service manager: the registry of named services and the broker of connections to\n"
    "them.\n"
    "\n"
    "  --socket PATH      listen at PATH (default /run/velorin/servicemanager.socket)\n"
    "  --policy PATH      who may register and look up which names (read again on SIGHUP);\n"
    "                     without one, root and the daemon's own user may register any name\n"
    "  --services DIR     read the declared services in DIR (read again on SIGHUP; may be\n"
    "                     given more than once, a later DIR's files replacing an earlier's);\n"
    "                     without one, " VELORIN_PACKAGED_SERVICES_DIR
    " and\n"
    "                     /etc/velorin/services\n"
    "  --log-level LEVEL  what to log: error, warning, notice (the default: what needs\n"
    "                     attention and what an operator changed) or info (normal work too)\n"
    "  --ticket-life SECONDS\n"
    "                     how long a lookup's ticket stays good for its first call\n"
    "                     (1 to 86400, default 300)\n"
    "  --help             show this help and exit\n"
    "\n"
    "A socket handed over by socket activation (LISTEN_PID, LISTEN_FDS=1) is used instead.\n";

// What the command line sets; the initial values are what the daemon runs with when an option is
// absent. An empty policyPath means that there is no policy file, at start or on SIGHUP.
struct Options {
    std::string socketPath = velorin::kDefaultServiceManagerSocket;
    std::string policyPath;
    std::vector<std::string> serviceFolders = velorin::servicemanager::defaultDeclarationFolders();
    // Tells the default folders from ones the operator named: the first --services drops the
    // defaults, the later ones add to the list.
    bool serviceFoldersGiven = false;
    LogLevel logLevel = velorin::servicemanager::kDefaultLogLevel;
    std::chrono::seconds ticketLife =
        std::chrono::duration_cast<std::chrono::seconds>(velorin::servicemanager::kTicketLife);
    bool help = false;
};

// Fills `options`; on bad usage returns false with what was wrong in `error`. An option's value
// follows it as the next argument or after '='.
bool parseArguments(int argc, char** argv, Options* options, std::string* error) {
    // When an option is repeated the last value wins, except for --services, which collects. A
    // fault returns at once and leaves the options before it already stored, so the caller must
    // not use `options` after false.
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        std::optional<std::string_view> value;
        // Splits at the first '=' only, so a value may hold more of them: "--socket=/tmp/a=b"
        // gives the name "--socket" and the value "/tmp/a=b".
        if (const size_t equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        // Help takes no value, so "--help=x" falls through to the unknown arguments. The scan goes
        // on after it, and a bad argument further along still makes the whole command line fail.
        if (name == "--help" && !value) {
            options->help = true;
            continue;
        }
        // Checked before a value is looked for, so that a mistyped last argument is called unknown
        // and not short of a value. It also leaves --log-level as the only name that can reach the
        // end of the chain below; a new option must be added in both places.
        if (name != "--socket" && name != "--policy" && name != "--services" &&
            name != "--log-level" && name != "--ticket-life") {
            *error = "unknown argument: " + std::string(argv[i]);
            return false;
        }
        // No value differs from an empty one: "--policy" as the last argument stops here, while
        // "--policy=" has an empty value and is refused by the option's own check.
        if (!value) {
            if (i + 1 == argc) {
                *error = std::string(name) + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, so "--policy --help" sets the
            // path to "--help"; the increment keeps the loop from reading it again as an option.
            value = argv[++i];
        }
        if (name == "--socket") {
            if (value->empty() || value->size() > velorin::transport::kMaxSocketPathBytes) {
                *error = "--socket needs a path of 1 to " +
                         std::to_string(velorin::transport::kMaxSocketPathBytes) + " bytes";
                return false;
            }
            options->socketPath = *value;
        } else if (name == "--policy") {
            if (value->empty()) {
                *error = "--policy needs a path";
                return false;
            }
            options->policyPath = *value;
        } else if (name == "--services") {
            if (value->empty()) {
                *error = "--services needs a folder";
                return false;
            }
            if (!options->serviceFoldersGiven) {
                options->serviceFolders.clear();
                options->serviceFoldersGiven = true;
            }
            options->serviceFolders.emplace_back(*value);
        } else if (name == "--ticket-life") {
            // An empty result means that the text is not a number; it is tested first, as the two
            // range checks read the number. Both 1 and 86400 are accepted, 0 and 86401 are not.
            const std::optional<uint32_t> seconds = velorin::servicemanager::parseNumber(*value);
            if (!seconds || *seconds < 1 || *seconds > kMaxTicketLifeSeconds) {
                *error = "--ticket-life needs a number of seconds from 1 to " +
                         std::to_string(kMaxTicketLifeSeconds);
                return false;
            }
            options->ticketLife = std::chrono::seconds(*seconds);
        } else if (const auto level = velorin::servicemanager::parseLogLevel(*value)) {
            options->logLevel = *level;
        } else {
            *error = "--log-level needs error, warning, notice or info";
            return false;
        }
    }
    return true;
}

// SIGHUP: the policy file is read again; a bad one leaves the policy in force as it was.
void reloadPolicy(const std::string& path, velorin::servicemanager::Daemon* daemon) {
    // Without a file, the policy set at start stays in force.
    if (path.empty()) {
        logLine("SIGHUP: no policy file to read again");
        return;
    }
    // Loaded into a policy of its own, so that the daemon goes on with the old rules until the new
    // file has been read to its end without a fault.
    NamePolicy policy;
    PolicyError error;
    if (loadNamePolicy(path, ::geteuid(), IdResolver::system(), &policy, &error) != kOk) {
        logLine("kept the policy in force, as the new one is bad: " + error.describe());
        return;
    }
    logAt(LogLevel::kNotice, "read the policy again from " + path + ": " +
                                 std::to_string(policy.ruleCount()) + " rules");
    // Comes after the log line, which still needs the rule count: once moved from, `policy` can no
    // longer be relied on for it.
    daemon->setNamePolicy(std::move(policy));
}

// Reads the declared services, at start and on SIGHUP; each bad file is refused alone, in the log.
void loadDeclarations(const std::vector<std::string>& folders,
                      velorin::servicemanager::Daemon* daemon) {
    std::vector<velorin::servicemanager::ServiceDeclaration> declared =
        velorin::servicemanager::loadDeclaredServices(
            folders, ::geteuid(), velorin::servicemanager::AccountResolver::system());
    if (!declared.empty()) {
        logAt(LogLevel::kNotice, "read " + std::to_string(declared.size()) + " declared services");
    }
    // Handed over even when empty: finding no declaration silences the log line above but does not
    // skip the daemon's update.
    daemon->setDeclaredServices(std::move(declared));
}

// Turns SIGTERM, SIGINT and SIGHUP into reads on a descriptor that the event loop can watch. They
// have to be blocked first, or their default action would end the process before anything was
// read. The mask is the calling thread's and is inherited by threads it starts later, so this
// belongs before any of them. An empty descriptor means failure, with the reason in errno.
UniqueFd blockHandledSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return UniqueFd();
    }
    // Non-blocking, so that a read with no signal pending returns at once instead of stalling the
    // loop; close-on-exec, so that a program the daemon executes does not inherit the descriptor.
    return UniqueFd(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
}

// Serves on `listening` until SIGTERM or SIGINT: the exit status.
int serve(const Options& options, const UniqueFd& signals, NamePolicy policy,
          velorin::servicemanager::ListeningSocket& listening) {
    // The daemon takes over the socket alone; the address and the created path stay in
    // `listening`, which is needed again to remove the socket file at the end.
    velorin::servicemanager::Daemon daemon(std::move(listening.socket));
    daemon.setNamePolicy(std::move(policy));
    daemon.setTicketLife(options.ticketLife);
    // Beside a socket of the file system; an abstract or nameless one has no place for it.
    const std::string& address = listening.address;
    if (!listening.createdPath.empty() || address.starts_with('/')) {
        // The path that was created is preferred; the address stands in for it only when nothing
        // was created and it is an absolute path.
        daemon.keepNames(velorin::servicemanager::nameStatePath(
            listening.createdPath.empty() ? address : listening.createdPath));
    }
    // The services it starts find it where it listens.
    if (address.starts_with('/')) {
        daemon.setStartEnvironment({"VELORIN_SERVICE_MANAGER=" + address});
    }
    // Done before readiness is announced, so that whoever waits for it finds the declarations
    // already read.
    loadDeclarations(options.serviceFolders, &daemon);
    int stopSignal = 0;
    // The callback holds references to locals of this function, so it must not outlive them: it is
    // removed from the loop once run() returns.
    status_t status = daemon.loop().add(signals.get(), EPOLLIN, [&](uint32_t) {
        signalfd_siginfo info{};
        // Takes one signal a call. Anything but a full record, such as nothing being pending, is
        // ignored. Several SIGHUPs that arrive before the read are merged by the kernel and cause
        // a single reload.
        if (::read(signals.get(), &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) {
            return;
        }
        // The two reloads are independent: a bad policy file does not keep the declarations from
        // being read again.
        if (info.ssi_signo == SIGHUP) {
            reloadPolicy(options.policyPath, &daemon);
            loadDeclarations(options.serviceFolders, &daemon);
            return;
        }
        // Kept for the exit line, which is written only after run() has returned.
        stopSignal = static_cast<int>(info.ssi_signo);
        daemon.stop();
    });
    if (status == kOk) {
        logDetail("listening on " + address);
        // Announced only when the socket listens, the policy is set and signals are watched, so
        // that a service manager does not count the daemon as started too early.
        velorin::notifyReady();
        status = daemon.run();
        daemon.loop().remove(signals.get());
    }
    // Reached whether serving ended well, failed, or never began because the signals could not be
    // watched, so the cleanup is the same for all three.
    velorin::servicemanager::removeSocketFile(listening);
    if (status != kOk) {
        logAt(LogLevel::kError, std::string("cannot serve: ") + velorin::statusName(status));
        return EXIT_FAILURE;
    }
    logDetail(std::string("exiting on ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM"));
    return EXIT_SUCCESS;
}

}  // namespace

// The steps run from those that leave nothing behind to the one that does: arguments, signals and
// policy are settled before the socket is opened, so a mistake in any of them ends the program
// with no socket to clean up.
int main(int argc, char** argv) {
    const bool journal = velorin::servicemanager::stderrIsJournal();
    // Set once with the default level, so that an error in the arguments is already written in the
    // right form, and again below when the level asked for is known.
    velorin::servicemanager::configureLog(velorin::servicemanager::kDefaultLogLevel, journal);
    Options options;
    std::string error;
    if (!parseArguments(argc, argv, &options, &error)) {
        logAt(LogLevel::kError, error);
        writeAll(STDERR_FILENO, kUsage);
        return kExitUsage;
    }
    if (options.help) {
        // Help that was asked for goes to stdout with success; the same text after a mistake goes
        // to stderr with kExitUsage.
        writeAll(STDOUT_FILENO, kUsage);
        return EXIT_SUCCESS;
    }
    velorin::servicemanager::configureLog(options.logLevel, journal);

    ::signal(SIGPIPE, SIG_IGN);
    // From here on the log never waits for its reader (log.h).
    velorin::servicemanager::detachNonBlocking(STDERR_FILENO);
    velorin::base::raiseDescriptorLimit();
    // Blocked before the socket is opened: a SIGTERM that comes during the start stays pending
    // until the loop reads it, and the daemon then leaves by way of serve(), which removes the
    // socket file.
    UniqueFd signals = blockHandledSignals();
    if (!signals) {
        logAt(LogLevel::kError, std::string("cannot watch signals: ") + std::strerror(errno));
        return EXIT_FAILURE;
    }

    // With no file this policy has no rules, which leaves registration to root and the daemon's
    // own user and every lookup open. A bad file ends the start here, unlike on SIGHUP, as there
    // is no earlier policy to fall back on.
    NamePolicy policy(::geteuid());
    if (!options.policyPath.empty()) {
        PolicyError policyError;
        if (loadNamePolicy(options.policyPath, ::geteuid(), IdResolver::system(), &policy,
                           &policyError) != kOk) {
            logAt(LogLevel::kError, "bad policy: " + policyError.describe());
            return EXIT_FAILURE;
        }
    }

    velorin::servicemanager::ListeningSocket listening;
    status_t status = velorin::servicemanager::openListener(options.socketPath, &listening);
    // Told apart from other failures because the remedy differs: the path is in use by a running
    // daemon.
    if (status == velorin::kAlreadyExists) {
        logAt(LogLevel::kError, "another service manager listens at " + options.socketPath);
        return EXIT_FAILURE;
    }
    if (status != kOk) {
        logAt(LogLevel::kError,
              "cannot listen at " + options.socketPath + ": " + velorin::statusName(status));
        return EXIT_FAILURE;
    }

    return serve(options, signals, std::move(policy), listening);
}

// velorin-load: concurrent clients look up and call registered names, and the daemon must lose
// nothing and keep nothing: zero errors, the same descriptors after as before, and memory within a
// tolerance of where it was.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "footprint.h"
#include "processes.h"
#include "velorin/ipc.h"

namespace {

using velorin::load::Footprint;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Bounds of the arguments: the latencies of every operation are kept in memory (8 bytes each).
constexpr size_t kMaxClients = 1024;
constexpr size_t kMaxOperations = 10'000'000;
constexpr size_t kMaxNames = 16384;  // the daemon's names per connection

// Resident memory a process may keep after the measured run, beyond what it held after the
// warm-up run: the allocator keeps freed pages for reuse, so this covers page granularity and its
// bookkeeping, not a working set.
constexpr size_t kResidentToleranceKiB = 1024;
// Under AddressSanitizer freed memory waits in a quarantine instead of being reused, so resident
// memory tells nothing about leaks; LeakSanitizer looks for them at each process's exit instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryComparable = false;
#else
constexpr bool kResidentMemoryComparable = true;
#endif
// The warm-up run brings the processes to their working size: the clients look up every name once
// between them (a registration keeps a page of buffer once it has carried an offer), then this
// many random names each, past which memory was measured not to grow (up to 10000).
constexpr size_t kWarmUpIterations = 1000;

constexpr std::string_view kUsage =
    "usage: velorin-load [--clients C] [--iterations L] [--names N] [--lookups-only]\n"
    "                    [--socket PATH] [--servicemanager PATH]\n"
    "\n"
    "Registers N names (default 1000) in a serving process, then runs C client processes\n"
    "(default 8) that each do L lookups of a random name and one call on each (default 1000).\n"
    "Reports throughput, latency and errors, and checks that the service manager and the\n"
    "serving process hold the same descriptors, and no more memory, after the run.\n"
    "\n"
    "  --lookups-only         look the names up without calling them: the service manager's pace\n"
    "  --socket PATH          use the service manager at PATH (default: start a private one)\n"
    "  --servicemanager PATH  the daemon to start (default: the one built with this tool)\n";

struct Options {
    size_t clients = 8;
    size_t iterations = 1000;
    size_t names = 1000;
    velorin::load::Operation operation = velorin::load::Operation::kLookUpAndCall;
    std::string socketPath;
    std::string serviceManager = VELORIN_SERVICEMANAGER_BINARY;
};

bool parseCount(std::string_view text, size_t low, size_t high, size_t* value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && *value >= low &&
           *value <= high;
}

bool parseArguments(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--lookups-only") {
            options->operation = velorin::load::Operation::kLookUp;
            continue;
        }
        if (i + 1 == argc) {
            *error = "missing value after " + std::string(argument);
            return false;
        }
        const std::string_view value = argv[++i];
        bool valid = true;
        if (argument == "--clients") {
            valid = parseCount(value, 1, kMaxClients, &options->clients);
        } else if (argument == "--iterations") {
            valid = parseCount(value, 1, kMaxOperations, &options->iterations);
        } else if (argument == "--names") {
            valid = parseCount(value, 1, kMaxNames, &options->names);
        } else if (argument == "--socket") {
            options->socketPath = value;
        } else if (argument == "--servicemanager") {
            options->serviceManager = value;
        } else {
            *error = "unknown argument " + std::string(argument);
            return false;
        }
        if (!valid) {
            *error = "bad value for " + std::string(argument) + ": " + std::string(value);
            return false;
        }
    }
    if (options->iterations > kMaxOperations / options->clients) {
        *error = "more than " + std::to_string(kMaxOperations) + " operations in all";
        return false;
    }
    return true;
}

uint64_t percentile(const std::vector<uint64_t>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    const auto index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

// Compares a process's footprint after the run with its footprint before; prints both.
bool checkFootprint(const char* who, const Footprint& before, const Footprint& after) {
    const bool descriptorsKept = after.descriptors == before.descriptors;
    const bool memoryKept = !kResidentMemoryComparable ||
                            after.residentKiB <= before.residentKiB + kResidentToleranceKiB;
    std::printf("  %-16s descriptors %zu -> %zu%s, resident %zu KiB -> %zu KiB%s\n", who,
                before.descriptors, after.descriptors, descriptorsKept ? "" : " (LEAK)",
                before.residentKiB, after.residentKiB,
                !kResidentMemoryComparable ? " (not compared under AddressSanitizer)"
                : memoryKept               ? ""
                                           : " (GREW)");
    return descriptorsKept && memoryKept;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parseArguments(argc, argv, &options, &error)) {
        std::fprintf(stderr, "velorin-load: %s\n%s", error.c_str(), kUsage.data());
        return kExitUsage;
    }
    ::signal(SIGPIPE, SIG_IGN);

    std::string directory;
    velorin::load::Child daemon;
    if (options.socketPath.empty()) {
        char pattern[] = "/tmp/velorin-load-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("velorin-load: mkdtemp");
            return kExitFailed;
        }
        directory = pattern;
        options.socketPath = directory + "/servicemanager.socket";
        daemon = velorin::load::startServiceManager(options.serviceManager, options.socketPath,
                                                    directory + "/servicemanager.log");
        if (daemon.pid() <= 0) {
            std::fprintf(stderr, "velorin-load: %s did not start (its log is in %s)\n",
                         options.serviceManager.c_str(), directory.c_str());
            return kExitFailed;
        }
    }

    std::vector<velorin::String16> names;
    const std::string prefix = "velorin.load." + std::to_string(::getpid()) + ".";
    for (size_t i = 0; i < options.names; ++i) {
        names.emplace_back(prefix + std::to_string(i));
    }
    velorin::load::Child server = velorin::load::startServingProcess(options.socketPath, names);
    velorin::load::Probe daemonProbe;
    velorin::load::Probe serverProbe;
    bool ok = server.pid() > 0 && velorin::load::connectProbes(options.socketPath, names.front(),
                                                               &daemonProbe, &serverProbe);
    if (!ok) {
        std::fprintf(stderr, "velorin-load: no service manager or serving process at %s\n",
                     options.socketPath.c_str());
    }
    const pid_t daemonPid = daemonProbe.valid() ? daemonProbe.peerPid() : -1;

    if (ok) {
        velorin::load::runClients(options.socketPath, names, options.clients,
                                  std::min(options.iterations, kWarmUpIterations),
                                  options.operation, /*sweep=*/true);
        const Footprint daemonBefore = velorin::load::settledFootprint(daemonPid, 0, daemonProbe);
        const Footprint serverBefore =
            velorin::load::settledFootprint(server.pid(), 0, serverProbe);

        velorin::load::RunResult run = velorin::load::runClients(
            options.socketPath, names, options.clients, options.iterations, options.operation);

        const Footprint daemonAfter =
            velorin::load::settledFootprint(daemonPid, daemonBefore.descriptors, daemonProbe);
        const Footprint serverAfter =
            velorin::load::settledFootprint(server.pid(), serverBefore.descriptors, serverProbe);
        std::sort(run.latenciesNs.begin(), run.latenciesNs.end());
        const size_t operations = options.clients * options.iterations;
        const bool lookUpsOnly = options.operation == velorin::load::Operation::kLookUp;
        std::printf("velorin-load: %zu clients x %zu iterations over %zu names (%s)\n",
                    options.clients, options.iterations, options.names,
                    lookUpsOnly ? "a lookup each" : "a lookup and a call each");
        std::printf("  %-16s %zu in %.3f s: %.0f per second\n", "operations", operations,
                    run.seconds,
                    run.seconds > 0 ? static_cast<double>(operations) / run.seconds : 0.0);
        std::printf("  %-16s p50 %.1f us, p99 %.1f us, max %.1f us\n", "latency",
                    static_cast<double>(percentile(run.latenciesNs, 0.50)) / 1000.0,
                    static_cast<double>(percentile(run.latenciesNs, 0.99)) / 1000.0,
                    static_cast<double>(percentile(run.latenciesNs, 1.0)) / 1000.0);
        std::printf("  %-16s %llu\n", "errors", static_cast<unsigned long long>(run.errors));
        ok = run.errors == 0;
        ok = checkFootprint("service manager", daemonBefore, daemonAfter) && ok;
        ok = checkFootprint("serving process", serverBefore, serverAfter) && ok;
    }

    server.stop();
    // A private daemon must end cleanly on SIGTERM: its leak check, if any, runs then.
    const bool privateDaemon = daemon.pid() > 0;
    const int daemonStatus = daemon.stop();
    if (privateDaemon && !(WIFEXITED(daemonStatus) && WEXITSTATUS(daemonStatus) == 0)) {
        std::fprintf(stderr, "velorin-load: the service manager did not end cleanly (status %d)\n",
                     daemonStatus);
        ok = false;
    }
    std::printf("velorin-load: %s\n", ok ? "ok" : "FAILED");
    if (!ok && !directory.empty()) {
        std::fprintf(stderr, "velorin-load: the service manager's log is kept in %s\n",
                     directory.c_str());
    } else if (!directory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    return ok ? 0 : kExitFailed;
}

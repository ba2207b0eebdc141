// velorin-declared-start [--rounds N]: a lookup of a declared service that is not running, to its
// reply, side by side with the same service started by hand and looked up once it is ready.
//
// Each round starts a private service manager that declares velorin-test-service under a name of
// its own (so that no start waits for the daemon's rate of restarts), then times
//   declared: the first lookup of that name, which starts the service and waits for it, and
//   by hand:  starting the same program by hand until it says it is ready, then one lookup.
// Prints the median and the slowest of each in microseconds, and the median difference: the
// goal is a declared lookup within the service's own start plus 2 ms.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/ipc.h"
#include "velorin/service.h"

namespace {

using namespace velorin;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailed = 1;
constexpr size_t kDefaultRounds = 20;

// Forks and execs `argv` with VELORIN_READY_FD on a pipe, and waits for its line end when `ready`.
pid_t spawn(const std::vector<std::string>& argv, bool ready) {
    int pipe[2];
    if (::pipe(pipe) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        ::setenv("VELORIN_READY_FD", std::to_string(pipe[1]).c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& word : argv) {
            args.push_back(const_cast<char*>(word.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    char byte = 0;
    const bool said = !ready || ::read(pipe[0], &byte, 1) == 1;
    ::close(pipe[0]);
    return said ? pid : -1;
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);  // nothing for a process that is not this one's child
    }
}

uint64_t microsSince(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

void report(const char* what, std::vector<uint64_t> times) {
    std::sort(times.begin(), times.end());
    std::printf("%-9s median %6llu us  slowest %6llu us\n", what,
                static_cast<unsigned long long>(times[times.size() / 2]),
                static_cast<unsigned long long>(times.back()));
}

}  // namespace

int main(int argc, char** argv) {
    size_t rounds = kDefaultRounds;
    if (argc == 3 && std::string_view(argv[1]) == "--rounds") {
        rounds = std::max<size_t>(1, std::strtoul(argv[2], nullptr, 10));
    }
    char folder[] = "/tmp/velorin-declared-start.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return kExitFailed;
    }
    const std::string dir = folder;
    const std::string socket = dir + "/sm.socket";
    ::mkdir((dir + "/services").c_str(), 0755);
    ::setenv("VELORIN_SERVICE_MANAGER", socket.c_str(), 1);
    const passwd* me = ::getpwuid(::geteuid());  // a daemon that is not root starts as itself
    const std::string user = me != nullptr ? me->pw_name : "root";
    std::vector<uint64_t> declared;
    std::vector<uint64_t> byHand;
    for (size_t round = 0; round < rounds; ++round) {
        const std::string name = "bench.declared." + std::to_string(round);
        const std::string file = dir + "/services/bench.service";
        if (FILE* out = std::fopen(file.c_str(), "w")) {
            std::fprintf(out, "name %s\nrun %s %s\nuser %s\n", name.c_str(),
                         VELORIN_TEST_SERVICE_BINARY, name.c_str(), user.c_str());
            std::fclose(out);
        }
        ::chmod(file.c_str(), 0644);
        const pid_t daemon = spawn(
            {VELORIN_SERVICEMANAGER_BINARY, "--socket", socket, "--services", dir + "/services"},
            true);
        sp<ServiceManager> manager = defaultServiceManager();
        Clock::time_point start = Clock::now();
        const sp<IBinder> started =
            manager != nullptr ? manager->findService(String16(name)) : nullptr;
        declared.push_back(microsSince(start));
        const bool found = started != nullptr;

        const std::string other = name + ".by.hand";
        start = Clock::now();
        const pid_t service = spawn({VELORIN_TEST_SERVICE_BINARY, other}, true);
        const bool foundByHand =
            manager != nullptr && manager->findService(String16(other)) != nullptr;
        byHand.push_back(microsSince(start));
        stop(service);
        if (found) {
            // In a session of its own, not the daemon's child: ended by its pid.
            if (const auto serving = started->servingProcess()) {
                stop(serving->pid);
            }
        }
        stop(daemon);
        if (!found || !foundByHand) {
            std::fprintf(stderr, "velorin-declared-start: round %zu found nothing\n", round);
            return kExitFailed;
        }
    }
    report("declared", declared);
    report("by hand", byHand);
    std::filesystem::remove_all(dir);
    return 0;
}

// velorin-daemon-goals [--rounds N]: the figures of the daemon's declared services and statistics.
//
// 1. A lookup of a declared service that is not running, to its reply, beside the same service
//    started by hand. Each round starts a private service manager that declares
//    velorin-test-service under a name of its own (so that no start waits for the daemon's rate
//    of restarts), then times "declared": the first lookup of that name, which starts the service
//    and waits for it, and "by hand": starting the same program until it says it is ready, then
//    one lookup. The goal: declared within the service's own start plus 2 ms.
// 2. The statistics of a daemon holding 10,000 names: every page of names(), each round, and the
//    slowest lookup that another thread made meanwhile, beside the slowest without them. The
//    goal: under 50 ms, holding up no other request by more than that.
// Prints the median and the slowest of each in microseconds.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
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

// One private daemon, declared service and by-hand service per round.
int startRounds(const std::string& dir, size_t rounds) {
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
        sp<ServiceManager> manager = connectServiceManager(socket.c_str());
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
            std::fprintf(stderr, "velorin-daemon-goals: round %zu found nothing\n", round);
            return kExitFailed;
        }
    }
    report("declared", declared);
    report("by hand", byHand);
    return 0;
}

// Every page of names(); false when a call failed.
bool readAllNames(const sp<IBinder>& statistics) {
    std::optional<String16> after;
    for (;;) {
        Parcel request;
        request.writeInterfaceToken(String16("velorin.servicemanager.IStatistics"));
        after ? request.writeString16(*after) : request.writeNullString16();
        Parcel reply;
        if (statistics->invoke(2, request, &reply, 0) != kOk) {
            return false;
        }
        const int32_t count = reply.readInt32();
        for (int32_t i = 0; i < count; ++i) {
            std::optional<size_t> end;
            if (reply.readSizedItem(&end) != kOk || !end) {
                return false;
            }
            after = reply.readString16();
            reply.setDataPosition(*end);
        }
        bool more = false;
        if (reply.readBool(&more) != kOk || !more) {
            return true;
        }
    }
}

// The slowest of `count` lookups of `name`, in microseconds.
uint64_t slowestLookup(ServiceManager& manager, const String16& name, const std::atomic<bool>& go) {
    uint64_t slowest = 0;
    while (go) {
        const Clock::time_point start = Clock::now();
        (void)manager.findService(name);
        slowest = std::max(slowest, microsSince(start));
    }
    return slowest;
}

int statisticsRounds(const std::string& dir, size_t rounds) {
    constexpr int kNames = 10'000;
    const std::string socket = dir + "/stats.socket";
    ::setenv("VELORIN_SERVICE_MANAGER", socket.c_str(), 1);
    const pid_t daemon = spawn({VELORIN_SERVICEMANAGER_BINARY, "--socket", socket}, true);
    const pid_t registrar =
        spawn({VELORIN_SPREAD_REGISTRAR_BINARY, "bench.stats.", std::to_string(kNames), "1"}, true);
    const sp<ServiceManager> manager = connectServiceManager(socket.c_str());
    const sp<ServiceManager> other = connectServiceManager(socket.c_str());
    const sp<IBinder> statistics =
        manager != nullptr ? manager->findService(String16("velorin.servicemanager.statistics"))
                           : nullptr;
    int result = statistics != nullptr && other != nullptr ? 0 : kExitFailed;
    const String16 looked("bench.stats.000042");
    for (int pass = 0; pass < 2 && result == 0; ++pass) {
        // First the lookups alone, then beside the statistics.
        std::atomic<bool> go{true};
        uint64_t slowest = 0;
        std::thread lookups([&] { slowest = slowestLookup(*other, looked, go); });
        std::vector<uint64_t> times;
        for (size_t round = 0; round < rounds && result == 0; ++round) {
            const Clock::time_point start = Clock::now();
            if (pass == 1 && !readAllNames(statistics)) {
                result = kExitFailed;
            }
            times.push_back(microsSince(start));
            if (pass == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a bench, not a test
            }
        }
        go = false;
        lookups.join();
        if (pass == 1) {
            report("names()", times);
        }
        std::printf("%-9s slowest lookup %6llu us\n", pass == 0 ? "alone" : "beside",
                    static_cast<unsigned long long>(slowest));
    }
    stop(registrar);
    stop(daemon);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    size_t rounds = kDefaultRounds;
    if (argc == 3 && std::string_view(argv[1]) == "--rounds") {
        rounds = std::max<size_t>(1, std::strtoul(argv[2], nullptr, 10));
    }
    char folder[] = "/tmp/velorin-daemon-goals.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return kExitFailed;
    }
    const std::string dir = folder;
    int result = startRounds(dir, rounds);
    if (result == 0) {
        result = statisticsRounds(dir, rounds);
    }
    std::filesystem::remove_all(dir);
    return result;
}

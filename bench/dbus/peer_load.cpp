// bench-dbus-peer-load ADDRESS PREFIX COUNT CLIENTS ITERATIONS: the D-Bus counterpart of
// `velorin-load --lookups-only` in bench/compare. CLIENTS processes connect to the bus at ADDRESS,
// start together once all have, and each asks the bus ITERATIONS times for the owner of a random
// one of the names PREFIX000000 to PREFIX and COUNT - 1 (GetNameOwner), which
// bench-dbus-peer-service owns. A warm-up run of the same shape comes first (at most 1000 lookups
// a client), as in velorin-load. Prints the lookups, the seconds from the common start to the last
// client's end, lookups per second and the failed lookups, as velorin-load does.
#include <dbus/dbus.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "peer.h"

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr long kMaxClients = 1024;
constexpr long kMaxIterations = 10'000'000;
constexpr long kWarmUpIterations = 1000;  // as velorin-load's

bool lookUp(DBusConnection* connection, const std::string& name) {
    DBusMessage* request =
        dbus_message_new_method_call(kBusName, kBusPath, kBusName, "GetNameOwner");
    const char* text = name.c_str();
    if (request == nullptr ||
        !dbus_message_append_args(request, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        return false;
    }
    DBusMessage* answer = dbus_connection_send_with_reply_and_block(
        connection, request, DBUS_TIMEOUT_USE_DEFAULT, nullptr);
    dbus_message_unref(request);
    const char* owner = nullptr;
    const bool ok = answer != nullptr && dbus_message_get_args(answer, nullptr, DBUS_TYPE_STRING,
                                                               &owner, DBUS_TYPE_INVALID);
    if (answer != nullptr) {
        dbus_message_unref(answer);
    }
    return ok;
}

// A client's run: connects, says so on `connected`, waits for `start` to close, then looks up
// `iterations` random names, the failures counted in `*errors`. Ends the process.
[[noreturn]] void client(const char* address, const std::vector<std::string>& names, long index,
                         long iterations, int connected, int start, uint64_t* errors) {
    DBusConnection* connection = peer::connectToBus("bench-dbus-peer-load", address);
    const char byte = 1;
    if (::write(connected, &byte, 1) != 1 || connection == nullptr) {
        ::_exit(1);
    }
    char ignored = 0;
    while (::read(start, &ignored, 1) < 0 && errno == EINTR) {
    }
    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(index + 1));
    std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
    for (long i = 0; i < iterations; ++i) {
        if (!lookUp(connection, names[pick(random)])) {
            ++*errors;
        }
    }
    dbus_connection_close(connection);
    ::_exit(0);
}

// One run of `clients` processes; returns the seconds from the common start to the last end, and
// adds the failed lookups (a client that did not end well failed all of its) to `*errors`.
double run(const char* address, const std::vector<std::string>& names, long clients,
           long iterations, uint64_t* errors) {
    auto* counts =
        static_cast<uint64_t*>(::mmap(nullptr, clients * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    int connected[2];
    int start[2];
    if (counts == MAP_FAILED || ::pipe(connected) != 0 || ::pipe(start) != 0) {
        std::perror("bench-dbus-peer-load");
        std::exit(1);
    }
    std::vector<pid_t> pids;
    for (long index = 0; index < clients; ++index) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(connected[0]);
            ::close(start[1]);
            client(address, names, index, iterations, connected[1], start[0], &counts[index]);
        }
        if (pid > 0) {
            pids.push_back(pid);
        }
    }
    ::close(connected[1]);
    ::close(start[0]);
    char byte = 0;
    for (size_t count = 0; count < pids.size() && ::read(connected[0], &byte, 1) == 1;) {
        ++count;
    }
    const auto begin = std::chrono::steady_clock::now();
    ::close(start[1]);
    for (long index = 0; index < clients; ++index) {
        int status = 1;
        const bool ended = index < static_cast<long>(pids.size()) &&
                           ::waitpid(pids[index], &status, 0) == pids[index];
        *errors += ended && WIFEXITED(status) && WEXITSTATUS(status) == 0
                       ? counts[index]
                       : static_cast<uint64_t>(iterations);
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - begin;
    ::close(connected[0]);
    ::munmap(counts, clients * sizeof(uint64_t));
    return seconds.count();
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc == 6 ? std::strtol(argv[3], nullptr, 10) : 0;
    const long clients = argc == 6 ? std::strtol(argv[4], nullptr, 10) : 0;
    const long iterations = argc == 6 ? std::strtol(argv[5], nullptr, 10) : 0;
    if (count <= 0 || count > 1'000'000 || clients <= 0 || clients > kMaxClients ||
        iterations <= 0 || iterations > kMaxIterations) {
        std::fprintf(stderr,
                     "usage: bench-dbus-peer-load ADDRESS PREFIX COUNT CLIENTS ITERATIONS\n");
        return 2;
    }
    std::vector<std::string> names;
    for (long index = 0; index < count; ++index) {
        char name[256];
        std::snprintf(name, sizeof name, "%s%06ld", argv[2], index);
        names.emplace_back(name);
    }
    uint64_t warmUpErrors = 0;
    run(argv[1], names, clients, std::min(iterations, kWarmUpIterations), &warmUpErrors);
    uint64_t errors = 0;
    const double seconds = run(argv[1], names, clients, iterations, &errors);
    const long lookups = clients * iterations;
    std::printf(
        "bench-dbus-peer-load: %ld clients x %ld iterations over %ld names (a lookup "
        "each)\n",
        clients, iterations, count);
    std::printf("  %-16s %ld in %.3f s: %.0f per second\n", "operations", lookups, seconds,
                seconds > 0 ? static_cast<double>(lookups) / seconds : 0.0);
    std::printf("  %-16s %llu\n", "errors", static_cast<unsigned long long>(errors));
    return errors == 0 && warmUpErrors == 0 ? 0 : 1;
}

// velorin-application-loop-cost [CALLS [ROUNDS]]: what a served call costs the serving process's
// processor when its runtime runs on the application's own poll() loop, beside the runtime's own
// thread, and on an epoll loop of the application's, which watches the runtime's descriptor among
// its own. For each way a child process serves an echo object over a socket pair; this process
// calls it CALLS times (64 bytes each way), and each side's user and system time is divided by the
// calls. The two ways take turns ROUNDS times, and the median of each figure is printed, so that
// the machine's other work weighs on both alike.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "echo_service.h"
#include "runtime/remote_object.h"
#include "runtime/service_loop.h"
#include "transport/socket.h"
#include "velorin/application_loop.h"
#include "velorin/parcel.h"

namespace {

using namespace velorin;

// Who serves: the runtime's thread, or the application's loop on poll() or on epoll.
enum class Server { kRuntimeThread, kPollLoop, kEpollLoop };
constexpr Server kServers[] = {Server::kRuntimeThread, Server::kPollLoop, Server::kEpollLoop};
constexpr const char* kServerNames[] = {"the runtime's thread", "the application's poll loop",
                                        "the application's epoll loop"};

constexpr long kDefaultCalls = 100'000;
constexpr long kWarmUpCalls = 1'000;
constexpr long kDefaultRounds = 5;

double processorMicros() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The child: serves until `stop` reads its end, then writes its processor time to `report`.
[[noreturn]] void serve(Server server, UniqueFd connection, int stop, int report) {
    if (server != Server::kRuntimeThread && useApplicationLoop() != kOk) {
        std::_Exit(1);
    }
    runtime::ServiceLoop& loop = runtime::ServiceLoop::instance();
    loop.serveConnection(std::move(connection), sp<bench::EchoObject>::make(), CallerInfo{});
    if (server == Server::kPollLoop) {
        for (;;) {
            pollfd entries[] = {{serviceLoopDescriptor(), POLLIN, 0}, {stop, POLLIN, 0}};
            (void)::poll(entries, 2, serviceLoopTimeout());
            if (entries[1].revents != 0) {
                break;
            }
            (void)dispatchServiceLoop();
        }
    } else if (server == Server::kEpollLoop) {
        const int own = ::epoll_create1(EPOLL_CLOEXEC);
        for (const int watched : {serviceLoopDescriptor(), stop}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = watched;
            (void)::epoll_ctl(own, EPOLL_CTL_ADD, watched, &event);
        }
        for (bool stopped = false; !stopped;) {
            epoll_event events[2];
            const int count = ::epoll_wait(own, events, 2, serviceLoopTimeout());
            for (int i = 0; i < count; ++i) {
                stopped = stopped || events[i].data.fd == stop;
            }
            (void)dispatchServiceLoop();
        }
    } else {
        loop.ensureServing();
        char byte = 0;
        (void)::read(stop, &byte, 1);
    }
    const double micros = processorMicros();
    (void)::write(report, &micros, sizeof micros);
    std::_Exit(0);
}

struct Cost {
    double server = 0;  // processor microseconds per call
    double client = 0;
    double wall = 0;
};

bool measure(Server server, long calls, Cost* cost) {
    UniqueFd ours;
    UniqueFd theirs;
    int stop[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (transport::makeSocketPair(&ours, &theirs) != kOk || ::pipe(stop) != 0 ||
        ::pipe(report) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ours.reset();
        ::close(stop[1]);
        ::close(report[0]);
        serve(server, std::move(theirs), stop[0], report[1]);
    }
    theirs.reset();
    ::close(stop[0]);
    ::close(report[1]);
    bool ok = child > 0;
    {
        const sp<runtime::RemoteObject> remote = sp<runtime::RemoteObject>::make(std::move(ours));
        Parcel data;
        data.writeBytes(std::vector<uint8_t>(64, 0x5a));
        Parcel reply;
        for (long i = 0; ok && i < kWarmUpCalls; ++i) {
            ok = remote->invoke(1, data, &reply, 0) == kOk;
        }
        const double clientBefore = processorMicros();
        const auto wallBefore = std::chrono::steady_clock::now();
        for (long i = 0; ok && i < calls; ++i) {
            ok = remote->invoke(1, data, &reply, 0) == kOk;
        }
        const std::chrono::duration<double, std::micro> wall =
            std::chrono::steady_clock::now() - wallBefore;
        cost->client = (processorMicros() - clientBefore) / static_cast<double>(calls);
        cost->wall = wall.count() / static_cast<double>(calls);
    }
    ::close(stop[1]);
    double served = 0;
    ok = ::read(report[0], &served, sizeof served) == sizeof served && ok;
    ::close(report[0]);
    int status = 0;
    ok = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0 && ok;
    // The server's whole life, its start included, over the calls it served.
    cost->server = served / static_cast<double>(calls + kWarmUpCalls);
    return ok;
}

double median(std::vector<double> figures) {
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : kDefaultCalls;
    const long rounds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : kDefaultRounds;
    if (calls <= 0 || rounds <= 0 || argc > 3) {
        std::fprintf(stderr, "usage: velorin-application-loop-cost [CALLS [ROUNDS]]\n");
        return 2;
    }
    std::vector<Cost> costs[std::size(kServers)];
    for (long round = 0; round < rounds; ++round) {
        for (const Server server : kServers) {
            Cost cost;
            if (!measure(server, calls, &cost)) {
                std::fprintf(stderr, "velorin-application-loop-cost: a measurement failed\n");
                return 1;
            }
            costs[static_cast<size_t>(server)].push_back(cost);
        }
    }
    std::printf("%-29s %14s %14s %10s\n", "served on", "server cpu/us", "client cpu/us", "wall/us");
    for (const Server server : kServers) {
        const std::vector<Cost>& of = costs[static_cast<size_t>(server)];
        const auto figure = [&](double Cost::*field) {
            std::vector<double> figures;
            for (const Cost& cost : of) {
                figures.push_back(cost.*field);
            }
            return median(figures);
        };
        std::printf("%-29s %14.2f %14.2f %10.2f\n", kServerNames[static_cast<size_t>(server)],
                    figure(&Cost::server), figure(&Cost::client), figure(&Cost::wall));
    }
    return 0;
}

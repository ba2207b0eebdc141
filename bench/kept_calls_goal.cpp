// velorin-kept-calls-goal [--rounds N]: replies given later, against handlers that block.
//
// A front service with one handler thread (its loop's) answers each call by calling a downstream
// service that takes 200 ms (it has handler threads enough for every call at once). Ten clients
// call the front at once; each round times the start to the last client's answer, for a front
// that keeps each call and answers it from a thread of its own once its downstream call returns
// ("kept"), beside one that calls downstream in its handler ("blocking"). The goal: the last
// client answered within 250 ms with replies given later, where the blocking front takes about
// 10 x 200 ms. Prints the median and the slowest round of each in milliseconds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "processes.h"
#include "velorin/ipc.h"
#include "velorin/service.h"

namespace {

using namespace velorin;
using Clock = std::chrono::steady_clock;

constexpr size_t kClients = 10;
constexpr std::chrono::milliseconds kDownstreamTime{200};
constexpr size_t kDownstreamThreads = 16;
constexpr size_t kDefaultRounds = 5;
constexpr uint32_t kCallCode = 1;
const String16 kToken("velorin.bench.IFront");

class Downstream : public LocalObject {
  public:
    Downstream() : LocalObject(kToken) {}

  protected:
    status_t onInvoke(uint32_t /*code*/, const Parcel& /*data*/, Parcel* /*reply*/,
                      const CallContext& /*context*/) override {
        std::this_thread::sleep_for(kDownstreamTime);
        return kOk;
    }
};

status_t callOnce(const sp<IBinder>& object) {
    Parcel data;
    data.writeInterfaceToken(kToken);
    Parcel reply;
    return object->invoke(kCallCode, data, &reply, 0);
}

class Front : public LocalObject {
  public:
    Front(sp<IBinder> downstream, bool keeps)
        : LocalObject(kToken), downstream_(std::move(downstream)), keeps_(keeps) {}

  protected:
    status_t onInvoke(uint32_t /*code*/, const Parcel& /*data*/, Parcel* /*reply*/,
                      const CallContext& context) override {
        if (!keeps_) {
            return callOnce(downstream_);
        }
        std::thread([call = context.keep(), downstream = downstream_]() mutable {
            const CallDeadlineScope scope(call.deadline());
            (void)call.reply(callOnce(downstream));
        }).detach();
        return kOk;
    }

  private:
    const sp<IBinder> downstream_;
    const bool keeps_;
};

[[noreturn]] void serveObject(const std::string& socketPath, const char* name, int readyFd,
                              bool downstream, bool keeps) {
    ::setenv("VELORIN_SERVICE_MANAGER", socketPath.c_str(), 1);
    ::setenv("VELORIN_READY_FD", std::to_string(readyFd).c_str(), 1);
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        ::_exit(1);
    }
    sp<LocalObject> object;
    if (downstream) {
        if (setHandlerThreads(kDownstreamThreads) != kOk) {
            ::_exit(1);
        }
        object = sp<Downstream>::make();
    } else {
        const sp<IBinder> below = manager->findService(String16("downstream"));
        if (!below) {
            ::_exit(1);
        }
        object = sp<Front>::make(below, keeps);
    }
    if (manager->registerService(String16(name), object) != kOk) {
        ::_exit(1);
    }
    ::_exit(joinServiceLoop(true));
}

// One round: every client calls at once; the time from the start to the last answer.
std::chrono::milliseconds round(const sp<IBinder>& front, std::atomic<size_t>* failures) {
    std::barrier start(static_cast<std::ptrdiff_t>(kClients + 1));
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            start.arrive_and_wait();
            if (callOnce(front) != kOk) {
                ++*failures;
            }
        });
    }
    start.arrive_and_wait();
    const Clock::time_point began = Clock::now();
    for (std::thread& client : clients) {
        client.join();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

}  // namespace

int main(int argc, char** argv) {
    size_t rounds = kDefaultRounds;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::max<size_t>(1, std::strtoul(argv[2], nullptr, 10));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: velorin-kept-calls-goal [--rounds N]\n");
        return 2;
    }
    char directory[] = "/tmp/velorin-kept-goal-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        return 1;
    }
    const std::string socketPath = std::string(directory) + "/sm.socket";
    load::Child daemon = load::startServiceManager(VELORIN_SERVICEMANAGER_BINARY, socketPath,
                                                   std::string(directory) + "/sm.log");
    load::Child downstream = load::startProcess(
        [&](int ready) { serveObject(socketPath, "downstream", ready, true, false); });
    load::Child kept = load::startProcess(
        [&](int ready) { serveObject(socketPath, "front.kept", ready, false, true); });
    load::Child blocking = load::startProcess(
        [&](int ready) { serveObject(socketPath, "front.blocking", ready, false, false); });
    if (daemon.pid() < 0 || downstream.pid() < 0 || kept.pid() < 0 || blocking.pid() < 0) {
        std::fprintf(stderr, "velorin-kept-calls-goal: a process did not start\n");
        return 1;
    }
    ::setenv("VELORIN_SERVICE_MANAGER", socketPath.c_str(), 1);
    const sp<ServiceManager> manager = defaultServiceManager();
    int status = 0;
    for (const char* name : {"front.kept", "front.blocking"}) {
        const sp<IBinder> front = manager ? manager->findService(String16(name)) : nullptr;
        if (!front) {
            std::fprintf(stderr, "velorin-kept-calls-goal: %s is not found\n", name);
            return 1;
        }
        std::vector<std::chrono::milliseconds> lasts;
        std::atomic<size_t> failures{0};
        for (size_t i = 0; i < rounds; ++i) {
            lasts.push_back(round(front, &failures));
        }
        std::sort(lasts.begin(), lasts.end());
        std::printf("%-16s last of %zu clients answered: median %lld ms, slowest %lld ms%s\n", name,
                    kClients, static_cast<long long>(lasts[lasts.size() / 2].count()),
                    static_cast<long long>(lasts.back().count()),
                    failures > 0 ? " (calls failed)" : "");
        status = failures > 0 ? 1 : status;
    }
    std::filesystem::remove_all(directory);
    return status;
}

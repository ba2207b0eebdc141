// How a process reaches the service manager: a connection of its own to a given socket, and the
// process-wide one that defaultServiceManager() keeps. Beside the proxy that both make.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fork_child.h"
#include "runtime/service_manager_proxy.h"
#include "transport/socket.h"
#include "velorin/service_manager.h"

namespace velorin {
namespace {

// Pause between attempts to reach a service manager that has not started yet: short beside the
// time one takes to start.
constexpr std::chrono::milliseconds kConnectRetryInterval{20};

}  // namespace

sp<ServiceManager> connectServiceManager(const char* socketPath) {
    if (socketPath == nullptr) {
        return nullptr;
    }
    UniqueFd connection;
    if (transport::connectTo(socketPath, &connection) != kOk) {
        return nullptr;
    }
    return sp<runtime::ServiceManagerProxy>::make(socketPath, std::move(connection));
}

sp<ServiceManager> defaultServiceManager() {
    // Never destroyed: threads may still use the service manager while static objects go at exit.
    // A forked child connects anew: its parent's connection carries the parent's calls.
    struct Default {
        std::mutex mutex;
        sp<ServiceManager> manager;
    };
    static base::PerProcess<Default> defaults;
    Default& current = defaults.get([] { return new Default; });
    std::lock_guard lock(current.mutex);
    if (!current.manager) {
        const char* configured = std::getenv(kServiceManagerSocketVariable);
        current.manager = connectServiceManager(configured != nullptr && *configured != '\0'
                                                    ? configured
                                                    : kDefaultServiceManagerSocket);
    }
    return current.manager;
}

sp<ServiceManager> waitForServiceManager(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        if (sp<ServiceManager> manager = defaultServiceManager()) {
            return manager;
        }
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return nullptr;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(left, kConnectRetryInterval));
    }
}

}  // namespace velorin

// example-greeter: registers one object that greets its callers (greeting.vif), and serves it
// until SIGTERM or SIGINT. It may start before the service manager: it waits for one a few
// seconds. Its handlers run on a few threads, so that a slow call holds up no other caller.
#include <velorin/text.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "greeting.h"

using namespace velorin;

class Greeter : public example::GreeterService {
    status_t greet(const CallerInfo& /*caller*/, const String16& name,
                   String16* greeting) override {
        *greeting = String16(u"Hello, ");
        greeting->append(name.view());
        greeting->append(u"!");
        // One-way calls: a listener that is slow holds up no greeting. One whose process has
        // ended is forgotten.
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [&](const example::GreetListenerProxy& listener) {
            return listener.greeted(name) == kDeadObject;
        });
        return kOk;
    }

    // A slow call: it holds one handler thread, and the others go on greeting.
    status_t pause(const CallerInfo& /*caller*/, int32_t milliseconds) override {
        if (milliseconds < 0 || milliseconds > 10'000)
            return kBadValue;
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return kOk;
    }

    status_t listen(const CallerInfo& /*caller*/,
                    const example::GreetListenerProxy& listener) override {
        std::lock_guard lock(mutex_);  // handlers run on four threads
        listeners_.push_back(listener);
        return kOk;
    }

    std::mutex mutex_;
    std::vector<example::GreetListenerProxy> listeners_;
};

int main() {
    catchTerminationSignals();  // first: a SIGTERM from now on ends the service cleanly
    if (setHandlerThreads(4) != kOk)
        return 1;
    const sp<ServiceManager> manager = waitForServiceManager(std::chrono::seconds(10));
    if (!manager) {
        aerr << "example-greeter: no service manager answers" << endl;
        return 1;
    }
    if (const status_t status = manager->registerService("example.greeter", sp<Greeter>::make());
        status != kOk) {
        aerr << "example-greeter: cannot register example.greeter: " << statusName(status) << endl;
        return 1;
    }
    return joinServiceLoop();  // announces readiness once it serves
}

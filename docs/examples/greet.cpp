// example-greet: a client of example-greeter (greeting.vif).
//
//   example-greet [--within MS] NAME          prints the greeting for NAME
//   example-greet [--within MS] --pause MS    asks the greeter to take MS milliseconds over a call
//   example-greet --listen                    says "listening", then "greeted NAME" for each
//                                             greeting, until the greeter ends
//   example-greet --wait MS ...               any of the above, once the greeter is registered:
//                                             waits for it up to MS milliseconds
//
// A call that has no answer within its limit (--within, else VELORIN_CALL_TIMEOUT, else 25 s)
// fails with "timed out". Exit status 0 on success, 1 on a failure, 2 on a usage error.
#include <velorin/text.h>

#include <cstdlib>
#include <future>
#include <string_view>

#include "greeting.h"

using namespace velorin;

// Called back by the greeter on the runtime's own thread, for as long as the greeter holds it.
class Listener : public example::GreetListenerService {
    status_t greeted(const CallerInfo& /*caller*/, const String16& name) override {
        aout << "greeted " << name << endl;
        flushConsole();  // whoever reads this output wants each line as it comes
        return kOk;
    }
};

// Told once when the greeter's process ends.
class GreeterEnd : public DeathObserver {
  public:
    void onObjectDeath() override { ended.set_value(); }
    std::promise<void> ended;
};

int main(int argc, char** argv) {
    std::chrono::milliseconds limit = defaultCallTimeout();
    std::chrono::milliseconds wait{0};
    int next = 1;
    if (argc > next + 1 && std::string_view(argv[next]) == "--wait") {
        wait = std::chrono::milliseconds(std::atoi(argv[next + 1]));
        next += 2;
    }
    if (argc > next + 1 && std::string_view(argv[next]) == "--within") {
        limit = std::chrono::milliseconds(std::atoi(argv[next + 1]));
        next += 2;
    }
    const std::string_view command = argc > next ? argv[next] : "";
    if (command.empty() || (command == "--pause" && argc != next + 2)) {
        aerr << "usage: example-greet [--wait MS] ([--within MS] NAME | [--within MS] --pause MS |"
                " --listen)"
             << endl;
        return 2;
    }
    const sp<ServiceManager> manager = waitForServiceManager(wait);
    status_t status = kNoServiceManager;
    // Waiting, the greeter may register after this client has started; else it must be there.
    const example::GreeterProxy greeter(
        !manager       ? nullptr
        : wait.count() ? manager->waitForService("example.greeter", wait, &status)
                       : manager->findService("example.greeter", &status));
    if (!greeter) {
        aerr << "example-greet: cannot find example.greeter: "
             << statusName(status == kOk ? kNameNotFound : status) << endl;
        return 1;
    }
    String16 greeting;
    const auto end = sp<GreeterEnd>::make();
    if (command == "--listen") {
        status = greeter.listen(sp<Listener>::make(), limit);
        if (status == kOk)
            status = greeter.object()->watchDeath(end);
    } else if (command == "--pause") {
        status = greeter.pause(std::atoi(argv[next + 1]), limit);
    } else {
        status = greeter.greet(String16(command), &greeting, limit);
    }
    if (status != kOk) {
        aerr << "example-greet: the call failed: " << statusName(status) << endl;
        return 1;
    }
    if (command == "--listen") {
        aout << "listening" << endl;
        flushConsole();
        end->ended.get_future().wait();
        aout << "example.greeter has ended" << endl;
    } else if (command != "--pause") {
        aout << greeting << endl;
    }
    return 0;
}

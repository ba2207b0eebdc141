// velorin-e2e-starter NAME WAIT_MS [--hold]: starts as a service written with the runtime's help
// does. It catches termination signals first, waits up to WAIT_MS milliseconds for the service
// manager, registers NAME and serves until SIGTERM (exit 0). With --hold it reads descriptor 3,
// which the test hands it, until its end before it joins the loop, so that a test can hold it
// between its registration and its loop.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "velorin/ipc.h"
#include "velorin/service.h"

namespace {

constexpr int kHoldDescriptor = 3;

class StartedObject : public velorin::LocalObject {
  public:
    StartedObject() : LocalObject(velorin::String16("velorin.test.IStarter")) {}

  protected:
    velorin::status_t onInvoke(uint32_t, const velorin::Parcel&, velorin::Parcel*,
                               const velorin::CallContext&) override {
        return velorin::kOk;
    }
};

void awaitRelease() {
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(kHoldDescriptor, &byte, 1)) > 0 || (got < 0 && errno == EINTR)) {
    }
    ::close(kHoldDescriptor);
}

}  // namespace

int main(int argc, char** argv) {
    const bool hold = argc == 4 && std::string_view(argv[3]) == "--hold";
    if (argc != 3 && !hold) {
        std::fprintf(stderr, "usage: velorin-e2e-starter NAME WAIT_MS [--hold]\n");
        return 2;
    }
    velorin::catchTerminationSignals();
    const std::chrono::milliseconds wait(std::strtol(argv[2], nullptr, 10));
    const velorin::sp<velorin::ServiceManager> manager = velorin::waitForServiceManager(wait);
    if (!manager) {
        std::fprintf(stderr, "velorin-e2e-starter: no service manager answers\n");
        return 1;
    }
    const velorin::status_t status =
        manager->registerService(velorin::String16(argv[1]), velorin::sp<StartedObject>::make());
    if (status != velorin::kOk) {
        std::fprintf(stderr, "velorin-e2e-starter: %s: %s\n", argv[1], velorin::statusName(status));
        return 1;
    }
    if (hold) {
        awaitRelease();
    }
    return velorin::joinServiceLoop();
}

// velorin-e2e-forker NAME: a service that forks workers of its own without exec, as a server
// that hands work to child processes does; each worker blocks until it is killed.
//   code 1: nothing in; forks a worker and answers its pid (int32)
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "velorin/ipc.h"
#include "velorin/service.h"

namespace {

constexpr uint32_t kForkWorkerCode = 1;

class Forker : public velorin::LocalObject {
  public:
    Forker() : LocalObject(velorin::String16("velorin.test.IForker")) {}

  protected:
    velorin::status_t onInvoke(uint32_t code, const velorin::Parcel& /*data*/,
                               velorin::Parcel* reply, const velorin::CallContext&) override {
        if (code != kForkWorkerCode) {
            return velorin::kUnknownTransaction;
        }
        const pid_t worker = ::fork();
        if (worker < 0) {
            return velorin::kNoMemory;
        }
        if (worker == 0) {
            // Only what is safe after fork in a process of many threads: wait to be killed.
            for (;;) {
                ::pause();
            }
        }
        return reply->writeInt32(static_cast<int32_t>(worker));
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace velorin;
    if (argc != 2) {
        std::fprintf(stderr, "usage: velorin-e2e-forker NAME\n");
        return 2;
    }
    catchTerminationSignals();
    // Its workers are not waited for: they end when the test kills them.
    ::signal(SIGCHLD, SIG_IGN);
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager || manager->registerService(String16(argv[1]), sp<Forker>::make()) != kOk) {
        std::fprintf(stderr, "velorin-e2e-forker: cannot register %s\n", argv[1]);
        return 1;
    }
    return joinServiceLoop();
}

// velorin-e2e-idler NAME IDLE_MS: a service that stops once no other process has held a reference
// to its object for IDLE_MS, and then ends with status 0.
//   code 1: int32 in; answers it
#include <cstdio>
#include <cstdlib>

#include "velorin/ipc.h"
#include "velorin/service.h"

namespace {

constexpr uint32_t kEchoCode = 1;

class Idler : public velorin::LocalObject {
  public:
    Idler() : LocalObject(velorin::String16("velorin.test.IIdler")) {}

  protected:
    velorin::status_t onInvoke(uint32_t code, const velorin::Parcel& data, velorin::Parcel* reply,
                               const velorin::CallContext&) override {
        if (code != kEchoCode) {
            return velorin::kUnknownTransaction;
        }
        int32_t value = 0;
        if (const velorin::status_t status = data.readInt32(&value); status != velorin::kOk) {
            return status;
        }
        return reply->writeInt32(value);
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace velorin;
    const long idleMs = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (idleMs <= 0) {
        std::fprintf(stderr, "usage: velorin-e2e-idler NAME IDLE_MS\n");
        return 2;
    }
    catchTerminationSignals();
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager || manager->registerService(String16(argv[1]), sp<Idler>::make()) != kOk) {
        std::fprintf(stderr, "velorin-e2e-idler: cannot register %s\n", argv[1]);
        return 1;
    }
    if (stopWhenIdle(std::chrono::milliseconds(idleMs)) != kOk) {
        return 1;
    }
    return joinServiceLoop();
}

// velorin-e2e-gatekeeper NAME UID: a service that tells each caller who the runtime says it is,
// and serves code 1 only to callers of user UID.
//   code 1: kPermissionDenied unless the caller's uid is UID; else the reply of code 2
//   code 2: int32 pid, int32 uid, int32 gid of the caller
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velorin/ipc.h"
#include "velorin/service.h"

namespace {

constexpr uint32_t kGuardedCode = 1;
constexpr uint32_t kWhoAmICode = 2;

class Gatekeeper : public velorin::LocalObject {
  public:
    explicit Gatekeeper(uid_t allowed)
        : LocalObject(velorin::String16("velorin.test.IGatekeeper")), allowed_(allowed) {}

  protected:
    velorin::status_t onInvoke(uint32_t code, const velorin::Parcel&, velorin::Parcel* reply,
                               const velorin::CallContext& context) override {
        if (code == kGuardedCode && context.caller.uid != allowed_) {
            return velorin::kPermissionDenied;
        }
        if (code != kGuardedCode && code != kWhoAmICode) {
            return velorin::kUnknownTransaction;
        }
        reply->writeInt32(static_cast<int32_t>(context.caller.pid));
        reply->writeInt32(static_cast<int32_t>(context.caller.uid));
        return reply->writeInt32(static_cast<int32_t>(context.caller.gid));
    }

  private:
    const uid_t allowed_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velorin-e2e-gatekeeper NAME UID\n");
        return 2;
    }
    const auto allowed = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    velorin::catchTerminationSignals();
    const velorin::sp<velorin::ServiceManager> manager = velorin::defaultServiceManager();
    if (!manager) {
        std::fprintf(stderr, "velorin-e2e-gatekeeper: no service manager\n");
        return 1;
    }
    const velorin::status_t status = manager->registerService(
        velorin::String16(argv[1]), velorin::sp<Gatekeeper>::make(allowed));
    if (status != velorin::kOk) {
        std::fprintf(stderr, "velorin-e2e-gatekeeper: %s: %s\n", argv[1],
                     velorin::statusName(status));
        return 1;
    }
    return velorin::joinServiceLoop();
}

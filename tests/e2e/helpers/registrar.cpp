// velorin-e2e-registrar PREFIX COUNT: registers COUNT names (PREFIX and a six-digit index) for one
// object, then serves until SIGTERM. Used to fill a registry in tests and benchmarks.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velorin/ipc.h"
#include "velorin/service.h"

namespace {

// Accepts any code without reading the request or writing a reply, since only its registrations
// matter.
class NamedObject : public velorin::LocalObject {
  public:
    NamedObject() : LocalObject(velorin::String16("velorin.test.IRegistrar")) {}

  protected:
    velorin::status_t onInvoke(uint32_t, const velorin::Parcel&, velorin::Parcel*,
                               const velorin::CallContext&) override {
        return velorin::kOk;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velorin-e2e-registrar PREFIX COUNT\n");
        return 2;
    }
    const std::string prefix = argv[1];
    // Text that is not a number gives 0, and with 0 or less the loop registers nothing and the
    // process goes straight to serving.
    const long count = std::strtol(argv[2], nullptr, 10);
    velorin::catchTerminationSignals();
    const velorin::sp<velorin::ServiceManager> manager = velorin::defaultServiceManager();
    if (!manager) {
        std::fprintf(stderr, "velorin-e2e-registrar: no service manager\n");
        return 1;
    }
    // Made once, outside the loop, so that the names share one object and the registry grows
    // without the service growing with it.
    const velorin::sp<velorin::IBinder> object = velorin::sp<NamedObject>::make();
    for (long index = 0; index < count; ++index) {
        char suffix[24];
        // Pads to at least six digits and cuts nothing: index 7 gives 000007 and 1234567 keeps its
        // seven digits. The 24 bytes hold any 64-bit long with its sign and terminator.
        std::snprintf(suffix, sizeof suffix, "%06ld", index);
        const velorin::status_t status =
            manager->registerService(velorin::String16(prefix + suffix), object);
        // The first refusal ends the process, so reaching the loop means that the whole range was
        // registered.
        if (status != velorin::kOk) {
            std::fprintf(stderr, "velorin-e2e-registrar: %s%s: %s\n", prefix.c_str(), suffix,
                         velorin::statusName(status));
            return 1;
        }
    }
    return velorin::joinServiceLoop();
}

// example-greeter: registers one object that greets its callers, and serves it until SIGTERM or
// SIGINT.
#include <velorin/ipc.h>
#include <velorin/service.h>
#include <velorin/text.h>

#include <cstdint>

namespace {

using namespace velorin;

constexpr const char* kName = "example.greeter";
constexpr const char* kToken = "velorin.example.IGreeter";

// GREET: s16 name -> s16 "Hello, <name>!"
constexpr uint32_t kGreet = 1;

class Greeter : public LocalObject {
  public:
    Greeter() : LocalObject(kToken) {}

  protected:
    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                      const CallContext& /*context*/) override {
        if (code != kGreet) {
            return kUnknownTransaction;
        }
        if (const status_t status = data.enforceInterfaceToken(interfaceToken()); status != kOk) {
            return status;
        }
        String16 name;
        if (const status_t status = data.readString16(&name); status != kOk) {
            return status;
        }
        String16 greeting(u"Hello, ");
        greeting.append(name.view());
        greeting.append(u"!");
        return reply->writeString16(greeting);
    }
};

}  // namespace

int main() {
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        aerr << "example-greeter: no service manager answers" << endl;
        return 1;
    }
    if (const status_t status = manager->registerService(kName, sp<Greeter>::make());
        status != kOk) {
        aerr << "example-greeter: cannot register " << kName << ": " << statusName(status) << endl;
        return 1;
    }
    return joinServiceLoop();
}

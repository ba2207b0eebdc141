// example-greeter: registers one object that greets its callers, and serves it until SIGTERM or
// SIGINT. It may start before the service manager: it waits for one a few seconds.
#include <velorin/ipc.h>
#include <velorin/method_table.h>
#include <velorin/service.h>
#include <velorin/text.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace velorin;

constexpr const char* kName = "example.greeter";
constexpr const char* kToken = "velorin.example.IGreeter";
constexpr std::chrono::seconds kServiceManagerWait{10};

class Greeter : public MethodTableObject<Greeter> {
  public:
    static constexpr uint32_t kGreet = 1;

    Greeter();

  private:
    // The runtime has checked the token: the name is the first item.
    status_t greet(const Parcel& data, Parcel* reply, const CallContext& /*context*/) {
        String16 name;
        if (const status_t status = data.readString16(&name); status != kOk) {
            return status;
        }
        String16 greeting(u"Hello, ");
        greeting.append(name.view());
        greeting.append(u"!");
        return reply->writeString16(greeting);
    }

    static const Method<Greeter> kMethods[];
};

const Method<Greeter> Greeter::kMethods[] = {
    {kGreet, "GREET", "s16 NAME -> s16 \"Hello, NAME!\"", &Greeter::greet},
};

Greeter::Greeter() : MethodTableObject(kToken, kMethods) {}

}  // namespace

int main() {
    // First, so that a SIGTERM that comes while the service starts ends it cleanly.
    catchTerminationSignals();
    const sp<ServiceManager> manager = waitForServiceManager(kServiceManagerWait);
    if (!manager) {
        aerr << "example-greeter: no service manager answers" << endl;
        return 1;
    }
    if (const status_t status = manager->registerService(kName, sp<Greeter>::make());
        status != kOk) {
        aerr << "example-greeter: cannot register " << kName << ": " << statusName(status) << endl;
        return 1;
    }
    // Announces readiness once it serves.
    return joinServiceLoop();
}

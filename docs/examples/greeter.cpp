// example-greeter: registers one object that greets its callers, and serves it until SIGTERM or
// SIGINT. It may start before the service manager: it waits for one a few seconds. Its handlers
// run on a few threads, so that a slow call holds up no other caller.
#include <velorin/ipc.h>
#include <velorin/method_table.h>
#include <velorin/service.h>
#include <velorin/text.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using namespace velorin;

constexpr const char* kName = "example.greeter";
constexpr const char* kToken = "velorin.example.IGreeter";
constexpr std::chrono::seconds kServiceManagerWait{10};
constexpr size_t kHandlerThreads = 4;
constexpr int32_t kLongestPause = 10'000;

class Greeter : public MethodTableObject<Greeter> {
  public:
    static constexpr uint32_t kGreet = 1;
    static constexpr uint32_t kPause = 2;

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

    // A slow call: it holds one handler thread, and the others go on greeting.
    status_t pause(const Parcel& data, Parcel* /*reply*/, const CallContext& /*context*/) {
        int32_t milliseconds = 0;
        if (const status_t status = data.readInt32(&milliseconds); status != kOk) {
            return status;
        }
        if (milliseconds < 0 || milliseconds > kLongestPause) {
            return kBadValue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return kOk;
    }

    static const Method<Greeter> kMethods[];
};

const Method<Greeter> Greeter::kMethods[] = {
    {Greeter::kGreet, "GREET", "s16 NAME -> s16 \"Hello, NAME!\"", &Greeter::greet},
    {Greeter::kPause, "PAUSE", "i32 MILLISECONDS (at most 10000) -> nothing", &Greeter::pause},
};

Greeter::Greeter() : MethodTableObject(kToken, kMethods) {}

}  // namespace

int main() {
    // First, so that a SIGTERM that comes while the service starts ends it cleanly.
    catchTerminationSignals();
    if (const status_t status = setHandlerThreads(kHandlerThreads); status != kOk) {
        aerr << "example-greeter: cannot start handler threads: " << statusName(status) << endl;
        return 1;
    }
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

// example-greeter: registers one object that greets its callers, and serves it until SIGTERM or
// SIGINT. It may start before the service manager: it waits for one a few seconds. Its handlers
// run on a few threads, so that a slow call holds up no other caller. Callers may leave a
// listener, which is told of every greeting until its process ends.
#include <velorin/ipc.h>
#include <velorin/method_table.h>
#include <velorin/service.h>
#include <velorin/text.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace velorin;

constexpr const char* kName = "example.greeter";
constexpr const char* kToken = "velorin.example.IGreeter";
constexpr std::chrono::seconds kServiceManagerWait{10};
constexpr size_t kHandlerThreads = 4;
constexpr int32_t kLongestPause = 10'000;
// What a listener answers: code 1, GREETED, with the name greeted.
constexpr const char* kListenerToken = "velorin.example.IGreetListener";
constexpr uint32_t kGreeted = 1;

class Greeter;

// Forgets a listener whose process has ended. It names the listener without holding it: the
// listener holds its watch, which holds this.
class ListenerEnd : public DeathObserver {
  public:
    ListenerEnd(Greeter* greeter, const IBinder* listener)
        : greeter_(greeter), listener_(listener) {}
    void onObjectDeath() override;

  private:
    Greeter* const greeter_;  // registered, it lives as long as the process
    const IBinder* const listener_;
};

class Greeter : public MethodTableObject<Greeter> {
  public:
    static constexpr uint32_t kGreet = 1;
    static constexpr uint32_t kPause = 2;
    static constexpr uint32_t kListen = 3;

    Greeter();

    void forget(const IBinder* listener) {
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [&](const sp<IBinder>& kept) { return kept.get() == listener; });
    }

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
        tellListeners(name);
        return reply->writeString16(greeting);
    }

    // The listener is an object of the caller's process (Parcel::writeStrongBinder).
    status_t listen(const Parcel& data, Parcel* /*reply*/, const CallContext& /*context*/) {
        sp<IBinder> listener;
        if (const status_t status = data.readStrongBinder(&listener); status != kOk) {
            return status;
        }
        if (!listener) {
            return kBadValue;
        }
        {
            std::lock_guard lock(mutex_);
            listeners_.push_back(listener);
        }
        // Told at once if it has ended already.
        return listener->watchDeath(sp<ListenerEnd>::make(this, listener.get()));
    }

    // One-way calls: a listener that is slow or gone holds up no greeting.
    void tellListeners(const String16& name) {
        std::vector<sp<IBinder>> listeners;
        {
            std::lock_guard lock(mutex_);
            listeners = listeners_;
        }
        for (const sp<IBinder>& listener : listeners) {
            Parcel call;
            Parcel none;
            if (call.writeInterfaceToken(kListenerToken) == kOk &&
                call.writeString16(name) == kOk) {
                (void)listener->invoke(kGreeted, call, &none, kInvokeOneWay);
            }
        }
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

    std::mutex mutex_;
    std::vector<sp<IBinder>> listeners_;
};

const Method<Greeter> Greeter::kMethods[] = {
    {Greeter::kGreet, "GREET", "s16 NAME -> s16 \"Hello, NAME!\"", &Greeter::greet},
    {Greeter::kPause, "PAUSE", "i32 MILLISECONDS (at most 10000) -> nothing", &Greeter::pause},
    {Greeter::kListen, "LISTEN", "object LISTENER -> nothing", &Greeter::listen},
};

Greeter::Greeter() : MethodTableObject(kToken, kMethods) {}

void ListenerEnd::onObjectDeath() {
    greeter_->forget(listener_);
}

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

// example-greet: a client of example-greeter.
//
//   example-greet [--within MS] NAME    prints the greeting for NAME
//   example-greet [--within MS] --pause MS
//                                       asks the greeter to take MS milliseconds over one call
//   example-greet --listen              says "listening", then "greeted NAME" for each greeting
//                                       the greeter makes, until the greeter ends
//
// A call that has no answer within its limit (--within, else VELORIN_CALL_TIMEOUT, else 25 s)
// fails with "timed out". Exit status 0 on success, 1 on a failure, 2 on a usage error.
#include <velorin/ipc.h>
#include <velorin/method_table.h>
#include <velorin/service.h>
#include <velorin/text.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

namespace {

using namespace velorin;

constexpr const char* kName = "example.greeter";
constexpr const char* kToken = "velorin.example.IGreeter";
constexpr uint32_t kGreet = 1;
constexpr uint32_t kPause = 2;
constexpr uint32_t kListen = 3;

// Called back by the greeter, on the runtime's own thread (this process never joins the service
// loop), for as long as the greeter holds it.
class Listener : public MethodTableObject<Listener> {
  public:
    static constexpr uint32_t kGreeted = 1;

    Listener();

  private:
    status_t greeted(const Parcel& data, Parcel* /*reply*/, const CallContext& /*context*/) {
        String16 name;
        if (const status_t status = data.readString16(&name); status != kOk) {
            return status;
        }
        aout << "greeted " << name << endl;
        // The console streams keep what they are given until the next remote call or the exit:
        // whoever reads this program's output wants each line as it comes.
        flushConsole();
        return kOk;
    }

    static const Method<Listener> kMethods[];
};

const Method<Listener> Listener::kMethods[] = {
    {Listener::kGreeted, "GREETED", "s16 NAME -> nothing", &Listener::greeted},
};

Listener::Listener() : MethodTableObject("velorin.example.IGreetListener", kMethods) {}

// Told once when the greeter's process ends, on the runtime's own thread.
class GreeterEnd : public DeathObserver {
  public:
    void onObjectDeath() override { ended_.set_value(); }
    void wait() { ended_.get_future().wait(); }

  private:
    std::promise<void> ended_;
};

int usage() {
    aerr << "usage: example-greet [--within MS] NAME | [--within MS] --pause MS | --listen" << endl;
    return 2;
}

int fail(std::string_view what, status_t status) {
    aerr << "example-greet: " << what << ": " << statusName(status) << endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::chrono::milliseconds limit = defaultCallTimeout();
    int next = 1;
    if (argc > next + 1 && std::string_view(argv[next]) == "--within") {
        limit = std::chrono::milliseconds(std::atoi(argv[next + 1]));
        next += 2;
    }
    if (argc <= next) {
        return usage();
    }
    const std::string_view command = argv[next];

    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        aerr << "example-greet: no service manager answers" << endl;
        return 1;
    }
    status_t status = kOk;
    const sp<IBinder> greeter = manager->findService(String16(kName), &status);
    if (!greeter) {
        return fail("cannot find " + std::string(kName), status == kOk ? kNameNotFound : status);
    }

    Parcel data;
    Parcel reply;
    uint32_t code = kGreet;
    status = data.writeInterfaceToken(String16(kToken));
    if (command == "--listen") {
        const auto end = sp<GreeterEnd>::make();
        if (status == kOk) {
            status = data.writeStrongBinder(sp<Listener>::make());
        }
        if (status == kOk) {
            status = greeter->invoke(kListen, data, &reply, 0);
        }
        if (status == kOk) {
            status = greeter->watchDeath(end);
        }
        if (status != kOk) {
            return fail("cannot listen to the greeter", status);
        }
        aout << "listening" << endl;
        flushConsole();
        end->wait();
        aout << kName << " has ended" << endl;
        return 0;
    }
    if (command == "--pause") {
        if (argc != next + 2) {
            return usage();
        }
        code = kPause;
        if (status == kOk) {
            status = data.writeInt32(std::atoi(argv[next + 1]));
        }
    } else if (status == kOk) {
        status = data.writeString16(String16(argv[next]));
    }
    if (status == kOk) {
        status = greeter->invokeWithin(limit, code, data, &reply, 0);
    }
    if (status != kOk) {
        return fail("the call failed", status);
    }
    if (code == kGreet) {
        aout << reply.readString16() << endl;
    }
    return 0;
}

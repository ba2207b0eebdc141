// example-greet: a client of example-greeter.
//
//   example-greet [--within MS] NAME    prints the greeting for NAME
//   example-greet [--within MS] --pause MS
//                                       asks the greeter to take MS milliseconds over one call
//   example-greet --watch               says "watching", then waits until the greeter ends
//
// A call that has no answer within its limit (--within, else VELORIN_CALL_TIMEOUT, else 25 s)
// fails with "timed out". Exit status 0 on success, 1 on a failure, 2 on a usage error.
#include <velorin/ipc.h>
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

// Told once when the greeter's process ends, on the runtime's own thread.
class GreeterEnd : public DeathObserver {
  public:
    void onObjectDeath() override { ended_.set_value(); }
    void wait() { ended_.get_future().wait(); }

  private:
    std::promise<void> ended_;
};

int usage() {
    aerr << "usage: example-greet [--within MS] NAME | [--within MS] --pause MS | --watch" << endl;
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

    if (command == "--watch") {
        const auto end = sp<GreeterEnd>::make();
        if (status = greeter->watchDeath(end); status != kOk) {
            return fail("cannot watch the greeter", status);
        }
        aout << "watching" << endl;
        end->wait();
        aout << kName << " has ended" << endl;
        return 0;
    }

    Parcel data;
    Parcel reply;
    uint32_t code = kGreet;
    status = data.writeInterfaceToken(String16(kToken));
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

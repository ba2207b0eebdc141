// velorin-e2e-gate NAME STARTED GATE [THREADS]: a service whose calls hold their handler threads
// until the test lets them go, one at a time, so that a test sees which calls the service runs and
// in what order. It runs THREADS handler threads (by default kMaxHandlerThreads). STARTED and GATE
// are FIFOs of the test.
//   code 1: int32 id in; writes the id (4 bytes) to STARTED, waits for one byte from GATE, and
//           answers the id
//   code 2: int32 id in; answers the id at once
//   code 3: int32 id in; keeps the call (CallContext::keep) and writes the id to STARTED; a thread
//           of the gate takes one byte from GATE for each kept call, oldest first: 'd' lets the
//           call go unanswered, any other answers the id. (A test that keeps calls holds none
//           with code 1: both take bytes from GATE.)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "velorin/ipc.h"
#include "velorin/service.h"

namespace {

constexpr uint32_t kHeldCode = 1;
constexpr uint32_t kPromptCode = 2;
constexpr uint32_t kKeptCode = 3;

// One byte from `fd`; false at its end or on an error.
bool readByte(int fd, char* byte) {
    ssize_t got = 0;
    do {
        got = ::read(fd, byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
}

// Byte by byte from GATE, the kept calls are answered or dropped on a thread of their own.
class Answerer {
  public:
    explicit Answerer(int gate) : gate_(gate) {}

    void add(int32_t id, velorin::KeptCall call) {
        std::lock_guard lock(mutex_);
        kept_.emplace_back(id, std::move(call));
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { serve(); });
            thread_.detach();  // it lasts as long as the process
        }
        added_.notify_one();
    }

  private:
    void serve() {
        for (;;) {
            char byte = 0;
            if (!readByte(gate_, &byte)) {
                return;
            }
            std::unique_lock lock(mutex_);
            added_.wait(lock, [&] { return !kept_.empty(); });
            auto [id, call] = std::move(kept_.front());
            kept_.pop_front();
            lock.unlock();
            if (byte != 'd') {
                velorin::Parcel reply;
                reply.writeInt32(id);
                (void)call.reply(velorin::kOk, std::move(reply));
            }
            // A dropped call goes here, unanswered: its caller gets kNoReply.
        }
    }

    const int gate_;
    std::mutex mutex_;
    std::condition_variable added_;
    std::deque<std::pair<int32_t, velorin::KeptCall>> kept_;
    std::thread thread_;
};

class Gate : public velorin::LocalObject {
  public:
    Gate(int started, int gate)
        : LocalObject(velorin::String16("velorin.test.IGate")),
          started_(started),
          gate_(gate),
          answerer_(gate) {}

  protected:
    velorin::status_t onInvoke(uint32_t code, const velorin::Parcel& data, velorin::Parcel* reply,
                               const velorin::CallContext& context) override {
        if (code != kHeldCode && code != kPromptCode && code != kKeptCode) {
            return velorin::kUnknownTransaction;
        }
        if (const velorin::status_t status =
                data.enforceInterfaceToken(velorin::String16("velorin.test.IGate"));
            status != velorin::kOk) {
            return status;
        }
        const int32_t id = data.readInt32();
        if (code == kPromptCode) {
            return reply->writeInt32(id);
        }
        if (code == kKeptCode) {
            velorin::KeptCall call = context.keep();
            if (::write(started_, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) {
                return velorin::kUnknownError;
            }
            answerer_.add(id, std::move(call));
            return velorin::kOk;  // ignored: the call was kept
        }
        // Each write of a pipe up to PIPE_BUF bytes goes whole: the test reads whole ids.
        if (::write(started_, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) {
            return velorin::kUnknownError;
        }
        char byte = 0;
        if (!readByte(gate_, &byte)) {
            return velorin::kUnknownError;
        }
        return reply->writeInt32(id);
    }

  private:
    const int started_;
    const int gate_;
    Answerer answerer_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace velorin;
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: velorin-e2e-gate NAME STARTED GATE [THREADS]\n");
        return 2;
    }
    const size_t threads = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : kMaxHandlerThreads;
    // Read and write: opening a FIFO so waits for no other end.
    const int started = ::open(argv[2], O_RDWR | O_CLOEXEC);
    const int gate = ::open(argv[3], O_RDWR | O_CLOEXEC);
    if (started < 0 || gate < 0) {
        std::fprintf(stderr, "velorin-e2e-gate: cannot open its FIFOs\n");
        return 1;
    }
    catchTerminationSignals();
    if (setHandlerThreads(threads) != kOk) {
        return 1;
    }
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager ||
        manager->registerService(String16(argv[1]), sp<Gate>::make(started, gate)) != kOk) {
        std::fprintf(stderr, "velorin-e2e-gate: cannot register %s\n", argv[1]);
        return 1;
    }
    return joinServiceLoop();
}

/*
 * Echoes request bytes back to the caller, directly or by way of a callback object, and runs the
 * service loop that serves them. EchoChild makes a socket pair, forks and re-executes the same
 * binary with the descriptor number and thread count as arguments; serveEcho takes such a
 * descriptor and runs the loop on the calling thread. ensureLoopThread instead runs the loop on a
 * background thread of the current process.
 */
#include "echo_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "runtime/service_loop.h"
#include "transport/socket.h"
#include "velorin/parcel.h"

namespace velorin::bench {

EchoObject::EchoObject() : LocalObject(String16("velorin.bench.IEcho")) {}

status_t EchoObject::onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                              const CallContext& /*context*/) {
    switch (code) {
        case kHoldCallback:
            return data.readStrongBinder(&callback_);
        case kCallBack: {
            if (!callback_) {
                return kInvalidOperation;
            }
            Parcel answer;
            const status_t status = callback_->invoke(1, data, &answer, 0);
            return status == kOk ? reply->writeBytes(answer.data()) : status;
        }
        case kCallBackOnce: {
            sp<IBinder> callback;
            std::vector<uint8_t> bytes;
            status_t status = data.readStrongBinder(&callback);
            if (status == kOk) {
                status = data.readByteArray(&bytes);
            }
            if (status != kOk || !callback) {
                return status != kOk ? status : kBadValue;
            }
            // The callback gets a fresh parcel with the byte array alone, since the incoming
            // request starts with the object itself.
            Parcel request;
            request.writeByteArray(bytes);
            Parcel answer;
            status = callback->invoke(1, request, &answer, 0);
            return status == kOk ? reply->writeBytes(answer.data()) : status;
        }
        default:
            // Code 1, which the callback cases send, lands here too, so another EchoObject can act
            // as the callback.
            return reply->writeBytes(data.data());
    }
}

namespace {

class LoopThread {
  public:
    // A function-local static is built once even when several threads arrive together, and
    // destroyed at exit.
    static void ensureRunning() { static LoopThread thread; }

  private:
    LoopThread() : thread_([] { joinServiceLoop(false); }) {}
    ~LoopThread() {
        // A stop that comes before the loop runs ends its run at once.
        stopServiceLoop();
        thread_.join();
    }
    std::thread thread_;
};

}  // namespace

void ensureLoopThread() {
    LoopThread::ensureRunning();
}

int serveEcho(int connection, size_t handlerThreads) {
    if (handlerThreads > 1 && setHandlerThreads(handlerThreads) != kOk) {
        return 1;
    }
    runtime::ServiceLoop::instance().serveConnection(UniqueFd(connection), sp<EchoObject>::make(),
                                                     CallerInfo{});
    return joinServiceLoop(true);
}

EchoChild::EchoChild(size_t handlerThreads) {
    UniqueFd childEnd;
    if (transport::makeSocketPair(&connection_, &childEnd) != kOk) {
        return;
    }
    // Everything the child needs is made before fork: between fork and exec a process with other
    // threads may only make async-signal-safe calls.
    std::string descriptor = std::to_string(childEnd.get());
    // An array, not a literal, because execv takes pointers to non-const char.
    char self[] = "/proc/self/exe";
    std::string serve = kServeEchoArgument;
    std::string threads = std::to_string(handlerThreads);
    char* const argv[] = {self, serve.data(), descriptor.data(), threads.data(), nullptr};
    const int inherited = childEnd.get();
    pid_ = ::fork();
    if (pid_ == 0) {
        // The child's end must survive exec: clear its close-on-exec flag.
        if (::fcntl(inherited, F_SETFD, 0) == 0) {
            ::execv(self, argv);
        }
        ::_exit(127);
    }
    if (pid_ < 0) {
        // After a failed fork, takeConnection() must not hand out an end that nobody serves.
        connection_.reset();
    }
}

EchoChild::~EchoChild() {
    connection_.reset();
    // pid_ is still -1 when the socket pair or the fork failed, and kill(-1) would signal every
    // process this one may signal.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // A signal can interrupt the wait, so only EINTR retries; other errors end it.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace velorin::bench

#include "echo_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/service_loop.h"
#include "transport/socket.h"
#include "velorin/parcel.h"

namespace velorin::bench {

EchoObject::EchoObject() : LocalObject(String16("velorin.bench.IEcho")) {}

status_t EchoObject::onInvoke(uint32_t /*code*/, const Parcel& data, Parcel* reply,
                              const CallContext& /*context*/) {
    return reply->writeBytes(data.data());
}

int serveEcho(int connection) {
    runtime::ServiceLoop::instance().serveConnection(UniqueFd(connection), sp<EchoObject>::make(),
                                                     CallerInfo{});
    return joinServiceLoop(true);
}

EchoChild::EchoChild() {
    UniqueFd childEnd;
    if (transport::makeSocketPair(&connection_, &childEnd) != kOk) {
        return;
    }
    // Everything the child needs is made before fork: between fork and exec a process with other
    // threads may only make async-signal-safe calls.
    std::string descriptor = std::to_string(childEnd.get());
    char self[] = "/proc/self/exe";
    std::string serve = kServeEchoArgument;
    char* const argv[] = {self, serve.data(), descriptor.data(), nullptr};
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
        connection_.reset();
    }
}

EchoChild::~EchoChild() {
    connection_.reset();
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace velorin::bench

// The echo object that the round-trip benchmarks call, and the child process that serves it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "velorin/service.h"
#include "velorin/unique_fd.h"

namespace velorin::bench {

// Its reply holds the request's bytes as they came: one copy each way, as a service that answers
// with what it was given. Three codes make it a service that calls back: kHoldCallback keeps the
// object in the request, kCallBack calls it with the request and answers with its reply, and
// kCallBackOnce calls the object that comes first in the request with the bytes after it, answers
// with its reply and lets it go.
class EchoObject : public LocalObject {
  public:
    static constexpr uint32_t kHoldCallback = 2;
    static constexpr uint32_t kCallBack = 3;
    static constexpr uint32_t kCallBackOnce = 4;

    EchoObject();

  protected:
    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                      const CallContext& context) override;

  private:
    sp<IBinder> callback_;  // handlers run one at a time, on the loop's thread
};

// Makes sure that the process's service loop runs on a thread of its own, stopped and joined at
// exit.
void ensureLoopThread();

// The argument that makes the benchmark binary serve an echo object over a descriptor it
// inherited, instead of running benchmarks.
inline constexpr const char* kServeEchoArgument = "--serve-echo";

// The child's side: serves an echo object over `connection`, on `handlerThreads` handler threads,
// until SIGTERM. Returns its exit status.
int serveEcho(int connection, size_t handlerThreads = 1);

// A child process, started from this binary, that serves an echo object over the other end of
// connection(), on `handlerThreads` handler threads. Ends it (SIGTERM, then waitpid) when
// destroyed.
class EchoChild {
  public:
    explicit EchoChild(size_t handlerThreads = 1);
    ~EchoChild();
    EchoChild(const EchoChild&) = delete;
    EchoChild& operator=(const EchoChild&) = delete;

    bool started() const { return pid_ > 0; }
    // The parent's end; a RemoteObject takes it over.
    UniqueFd takeConnection() { return std::move(connection_); }

  private:
    pid_t pid_ = -1;
    UniqueFd connection_;
};

}  // namespace velorin::bench

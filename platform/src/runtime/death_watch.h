// DeathWatch: the death notices asked for on one remote object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/call_channel.h"
#include "velorin/binder.h"
#include "velorin/ref_base.h"
#include "velorin/status.h"

namespace velorin::runtime {

// The service loop watches the object's connection for its end (the peer's close, the process's
// death, or this side's shutdown of a connection out of step), with one watch for all the
// objects on it, and tells each observer once, on the loop's thread. The object closes the watch
// when it goes: no notice follows then.
class DeathWatch : public std::enable_shared_from_this<DeathWatch> {
  public:
    explicit DeathWatch(std::shared_ptr<CallChannel> connection)
        : connection_(std::move(connection)) {}

    status_t add(const sp<DeathObserver>& observer);
    // kOk when `observer` was waiting for its notice (it gets none now), kNameNotFound when it
    // was not (never added, cancelled, or told already or being told).
    status_t cancel(const sp<DeathObserver>& observer);
    void close();

  private:
    void end();
    void deliver();

    std::mutex mutex_;
    const std::shared_ptr<CallChannel> connection_;
    std::vector<sp<DeathObserver>> observers_;
    uint64_t watchKey_ = 0;  // the loop's watch, once there is one
    bool ended_ = false;
    bool closed_ = false;
};

}  // namespace velorin::runtime

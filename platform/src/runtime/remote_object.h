// RemoteObject: an object served by another process, reached over a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/call_channel.h"
#include "runtime/death_watch.h"
#include "velorin/binder.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// An object that another process serves, called over a connection that many threads may use at
// once (CallChannel): each call waits for its own reply only, and a call past its time limit ends
// alone. Once the connection ends or the peer breaks the protocol the object is dead for good:
// every later invoke fails at once.
class RemoteObject : public IBinder {
  public:
    // `server`: who serves it, as the service manager said when it found the object.
    explicit RemoteObject(UniqueFd connection, std::optional<ServingProcess> server = std::nullopt);
    ~RemoteObject() override;

    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
    status_t invokeWithin(std::chrono::milliseconds limit, uint32_t code, const Parcel& data,
                          Parcel* reply, uint32_t flags) override;
    // Also notices a peer that has gone without a transaction to tell.
    bool isAlive() const override;
    status_t watchDeath(const sp<DeathObserver>& observer) override;
    status_t cancelDeathWatch(const sp<DeathObserver>& observer) override;
    std::optional<ServingProcess> servingProcess() const override { return server_; }
    // Asks the object's process for a new connection to the object (kNewConnectionCode), so that
    // a reference passed on never shares this one.
    status_t openConnection(UniqueFd* connection);
    // For tests that act on the connection itself.
    int connection() const { return channel_.fd(); }

  private:
    CallChannel channel_;
    const std::optional<ServingProcess> server_;
    // Made on the first watch.
    std::mutex watchMutex_;
    std::shared_ptr<DeathWatch> deathWatch_;
};

}  // namespace velorin::runtime

// RemoteObject: an object served by another process, reached over a connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/death_watch.h"
#include "transport/frame_io.h"
#include "velorin/binder.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// Talks over one blocking connection, one transaction at a time. Once the connection ends or the
// peer breaks the protocol the object is dead for good: every later invoke fails at once. A call
// past its time limit leaves its reply to come: the connection stays usable, and that many
// replies are discarded before the next call takes one.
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
    int connection() const { return connection_.get(); }

  private:
    status_t transactLocked(const transport::Deadline& deadline, uint32_t code, const Parcel& data,
                            Parcel* reply, uint32_t flags);
    void markDeadLocked();

    // One call at a time on the connection: the turn is held while a call sends and waits, and a
    // caller waits for its turn no longer than its own deadline. (A condition variable rather
    // than a timed mutex, whose timed lock ThreadSanitizer cannot follow.)
    bool enterCall(const transport::Deadline& deadline);
    void leaveCall();
    std::mutex turnMutex_;
    std::condition_variable turnFree_;
    bool inCall_ = false;
    // The descriptor stays open until the object goes, so that connection() never
    // names a descriptor that another thread may have reused; a dead connection is shut down.
    const UniqueFd connection_;
    const std::optional<ServingProcess> server_;
    transport::FrameReader reader_;
    // Calls that gave up waiting: their replies are still to come, and to be discarded.
    size_t abandonedReplies_ = 0;
    std::atomic<bool> dead_{false};
    // Made on the first watch; apart from the call's turn, held while a call waits.
    std::mutex watchMutex_;
    std::shared_ptr<DeathWatch> deathWatch_;
};

}  // namespace velorin::runtime

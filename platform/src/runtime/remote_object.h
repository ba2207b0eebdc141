// RemoteObject: an object served by another process, reached over a connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "transport/frame_io.h"
#include "velorin/binder.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// Talks over one blocking connection, one transaction at a time. Once the connection ends or the
// peer breaks the protocol the object is dead for good: every later invoke fails at once.
class RemoteObject : public IBinder {
  public:
    explicit RemoteObject(UniqueFd connection);

    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
    // Also notices a peer that has gone without a transaction to tell.
    bool isAlive() const override;
    int connectionDescriptor() const override { return connection_.get(); }

  private:
    status_t transactLocked(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);
    void markDeadLocked();

    std::mutex mutex_;
    // The descriptor stays open until the object goes, so that connectionDescriptor() never
    // names a descriptor that another thread may have reused; a dead connection is shut down.
    const UniqueFd connection_;
    transport::FrameReader reader_;
    std::atomic<bool> dead_{false};
};

}  // namespace velorin::runtime

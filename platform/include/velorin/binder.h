// IBinder: an object that answers transactions, here or in another process.
#pragma once

#include <cstdint>

#include "velorin/export.h"
#include "velorin/ref_base.h"
#include "velorin/status.h"

namespace velorin {

class Parcel;

// Code of the interface token query: the runtime of every object answers it with the object's
// interface token as one string.
inline constexpr uint32_t kTokenQueryCode = 0x5F4E5446;

// Flags of invoke.
inline constexpr uint32_t kInvokeOneWay = 1u << 0;  // send and return at once; no reply

class VELORIN_API IBinder : public virtual RefBase {
  public:
    // Sends a transaction and waits for its answer, which lands in `reply` (cleared first).
    // Returns the object's status, or a transport status: kDeadObject when the object's process
    // ends or has ended, kTooLarge when `data` is over the transport's limits.
    virtual status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) = 0;

    // True while the object can still be reached (for a remote object: its connection is open).
    virtual bool isAlive() const = 0;

    // The connection a remote object talks over, which a parcel duplicates to pass the object
    // on; -1 for objects of this process.
    virtual int connectionDescriptor() const { return -1; }

  protected:
    ~IBinder() override = default;
};

}  // namespace velorin

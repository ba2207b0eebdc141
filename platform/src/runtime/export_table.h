// ExportTable: the objects of this process that the peer of one connection holds by handle.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/holdings.h"
#include "velorin/parcel.h"
#include "velorin/service.h"
#include "velorin/status.h"

namespace velorin::runtime {

// Objects one connection may hold by handle (the distinct ones): a client holding ten thousand
// references to objects of one process stays well within it. Past it a claim is refused
// (kLimitExceeded).
inline constexpr size_t kMaxHandlesPerConnection = 16384;

// Handle to object, with the times it was given on the connection (claims, and each time this
// process passed it in a parcel) and the charge of the user who holds it; the peer's releases take
// the times back, and the object is let go once none is left. The number is the exporter's: a
// registration's tag, or the passed handle of a local object; nothing else on the connection
// names an object.
//
// Locking: `mutex_` guards the entries and `closed_`; it is a leaf (nothing else is taken under
// it) and no user code runs under it. Threads that pass objects over the connection give from any
// thread; the loop claims, releases and closes. What leaves the table comes back to the caller,
// which lets it go once the lock is left: an object's destructor is user code, and may pass
// objects over this very connection. Charges are the loop's (the accounts are not thread-safe):
// only claims carry one, and only the loop's thread removes a claimed entry.
class ExportTable {
  public:
    struct Entry {
        sp<LocalObject> object;
        uint64_t given = 0;
        Charge charge;
    };
    // What left the table, to be let go of outside its lock.
    using Dropped = std::vector<Entry>;

    // A connection made for one object names it 0 for as long as it lasts.
    explicit ExportTable(sp<LocalObject> first = nullptr);

    sp<LocalObject> find(uint64_t handle) const;
    // One more time each object that `passed` carries by handle: false when the table is closed.
    bool give(const Parcel& passed);
    // Takes back what give() counted for a parcel that did not go.
    void withdraw(const Parcel& passed, Dropped* dropped);
    // A claim of `handle` naming `object`: one more time for an entry there, else a new entry,
    // paid for by `pay` (false: refused, kLimitExceeded), within kMaxHandlesPerConnection.
    status_t claim(uint64_t handle, const sp<LocalObject>& object,
                   const std::function<bool(Charge*)>& pay);
    // The peer lets go of `count` of the times it was given `handle`: false, and nothing changes,
    // when that is more than it holds.
    bool release(uint64_t handle, uint64_t count, Dropped* dropped);
    // Everything out, and nothing given from now on.
    Dropped close();
    // Closes the table when it is empty (false when something was given meanwhile).
    bool closeIfEmpty();
    bool empty() const;
    size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, Entry> entries_;
    bool closed_ = false;
};

}  // namespace velorin::runtime

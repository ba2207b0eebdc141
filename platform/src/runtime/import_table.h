// ImportTable: the references this process holds to objects that the peer of one connection
// passed it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "velorin/binder.h"
#include "velorin/ref_base.h"

namespace velorin::runtime {

class CallChannel;
class RemoteObject;

// One reference per handle the peer passed (its imports): the same handle received again is the
// same reference, so that two references to one object compare equal and a service finds a
// callback it was given before. Each time the handle comes is one more time it was given, which
// the reference gives back all at once when it goes (one release with the count), so that a
// handle passed again while its reference is going is never lost: the going reference releases
// what it had, and a new one holds what came since.
//
// Locking: `mutex_` guards the entries; it is a leaf, and no reference is made or destroyed under
// it (receive() takes the one it finds only while that one's count is not 0).
class ImportTable {
  public:
    // The reference for `handle` on `channel`, given once more.
    sp<IBinder> receive(const std::shared_ptr<CallChannel>& channel, uint64_t handle);
    // `object`, the reference for `handle`, goes: a later receipt makes a new one.
    void forget(uint64_t handle, const RemoteObject* object);
    size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, RemoteObject*> entries_;
};

}  // namespace velorin::runtime

#include "runtime/import_table.h"

#include "runtime/remote_object.h"

namespace velorin::runtime {

sp<IBinder> ImportTable::receive(const std::shared_ptr<CallChannel>& channel, uint64_t handle) {
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(handle);
        if (found != entries_.end() && found->second->tryIncStrong(this)) {
            RemoteObject* existing = found->second;
            existing->givenAgain();
            sp<IBinder> reference(existing);
            existing->decStrong(this);  // `reference` holds it now
            return reference;
        }
    }
    // A new reference, made outside the lock: another receipt of the same handle may make one
    // too, and the one entered last is found from then on; each releases what it was given.
    sp<RemoteObject> fresh = sp<RemoteObject>::make(channel, handle, RemoteObject::kGiven);
    std::lock_guard lock(mutex_);
    entries_[handle] = fresh.get();
    return fresh;
}

void ImportTable::forget(uint64_t handle, const RemoteObject* object) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(handle);
    if (found != entries_.end() && found->second == object) {
        entries_.erase(found);
    }
}

size_t ImportTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace velorin::runtime

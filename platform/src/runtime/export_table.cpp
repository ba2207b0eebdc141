/*
 * Counts, per handle, how often a local object has been handed to the other side, and keeps the
 * object referenced while that count is above zero. Giving and claiming raise the count,
 * withdrawing and releasing lower it, and closing empties the table and refuses further additions.
 * One mutex guards the entries and the closed flag. Removed entries are moved out to the caller,
 * so the table does not destroy them while it holds the lock.
 */
#include "runtime/export_table.h"

#include <utility>

#include "parcel/parcel_transport.h"

namespace velorin::runtime {

// Handle 0 starts with a count of 1, so a single release of 1 removes it; a null object leaves the
// table empty.
ExportTable::ExportTable(sp<LocalObject> first) {
    if (first) {
        entries_.emplace(0, Entry{std::move(first), 1, {}});
    }
}

// The returned reference is taken under the lock, so the object outlives a removal of its entry.
sp<LocalObject> ExportTable::find(uint64_t handle) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(handle);
    return found == entries_.end() ? nullptr : found->second.object;
}

bool ExportTable::give(const Parcel& passed) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    for (size_t i = 0; i < passed.objectCount(); ++i) {
        const uint64_t handle = ParcelTransport::passedHandle(passed, i);
        auto found = entries_.find(handle);
        if (found == entries_.end()) {
            // Only LocalObjects are passed by handle (writeStrongBinder).
            auto* object =
                dynamic_cast<LocalObject*>(ParcelTransport::passedObject(passed, i).get());
            // Starts at 0 because the increment below counts this passing too.
            found = entries_.emplace(handle, Entry{sp<LocalObject>(object), 0, {}}).first;
        }
        ++found->second.given;
    }
    return true;
}

// An object passed twice in the parcel loses two counts: 3 becomes 1. Handles no longer in the
// table are skipped.
void ExportTable::withdraw(const Parcel& passed, Dropped* dropped) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < passed.objectCount(); ++i) {
        const auto found = entries_.find(ParcelTransport::passedHandle(passed, i));
        if (found != entries_.end() && --found->second.given == 0) {
            dropped->push_back(std::move(found->second));
            entries_.erase(found);
        }
    }
}

status_t ExportTable::claim(uint64_t handle, const sp<LocalObject>& object,
                            const std::function<bool(Charge*)>& pay) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return kDeadObject;
    }
    if (const auto existing = entries_.find(handle); existing != entries_.end()) {
        // One more would wrap the count to 0.
        if (existing->second.given == UINT64_MAX) {
            return kLimitExceeded;
        }
        ++existing->second.given;
        return kOk;
    }
    Charge charge;
    // Payment comes last, so a full table charges nothing.
    if (entries_.size() >= kMaxHandlesPerConnection || !pay(&charge)) {
        return kLimitExceeded;
    }
    entries_.emplace(handle, Entry{object, 1, std::move(charge)});
    return kOk;
}

bool ExportTable::release(uint64_t handle, uint64_t count, Dropped* dropped) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(handle);
    // Checked before subtracting: releasing 3 of 2 fails and changes nothing.
    if (found == entries_.end() || count == 0 || count > found->second.given) {
        return false;
    }
    found->second.given -= count;
    if (found->second.given == 0) {
        dropped->push_back(std::move(found->second));
        entries_.erase(found);
    }
    return true;
}

ExportTable::Dropped ExportTable::close() {
    Dropped dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.reserve(entries_.size());
    for (auto& [handle, entry] : entries_) {
        dropped.push_back(std::move(entry));
    }
    entries_.clear();
    return dropped;
}

// Test and closing share one lock, so no handle can be added between them.
bool ExportTable::closeIfEmpty() {
    std::lock_guard lock(mutex_);
    if (!entries_.empty()) {
        return false;
    }
    closed_ = true;
    return true;
}

bool ExportTable::empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

size_t ExportTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace velorin::runtime

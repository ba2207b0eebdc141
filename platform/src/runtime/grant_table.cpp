/*
 * Keeps two maps in step: grants_ finds a grant by its ticket, and byUser_ sorts each uid's
 * tickets by a rising number, so that the first is the oldest. add() fills both, and forget()
 * takes a ticket out of both, whether it was claimed or pushed out by a newer one.
 */
#include "runtime/grant_table.h"

#include <utility>

namespace velorin::runtime {

bool GrantTable::add(const protocol::Ticket& ticket, uint32_t tag, uid_t uid,
                     sp<LocalObject> object) {
    if (grants_.count(ticket) != 0) {
        return false;
    }
    if (const auto held = byUser_.find(uid);
        held != byUser_.end() && held->second.size() >= kMaxPendingGrantsPerUser) {
        // With 4096 held, the lowest order goes before the new ticket enters, so the count ends at
        // 4096 again.
        forget(grants_.find(held->second.begin()->second));
    }
    const uint64_t order = ++lastOrder_;
    lastAdded_ = std::chrono::steady_clock::now();
    grants_.emplace(ticket, Grant{tag, uid, std::move(object), order});
    byUser_[uid].emplace(order, ticket);
    return true;
}

status_t GrantTable::claim(const protocol::Ticket& ticket, uint64_t handle, uid_t uid,
                           sp<LocalObject>* object) {
    const auto found = grants_.find(ticket);
    if (found == grants_.end()) {
        return kUnknownObject;
    }
    if (found->second.uid != uid) {
        // Seen by someone else, who may not use it up.
        return kPermissionDenied;
    }
    // A copy, since forget() erases the entry that `found` points to.
    const Grant grant = found->second;
    forget(found);  // good once
    if (handle != grant.tag) {
        return kUnknownObject;
    }
    *object = grant.object;
    return kOk;
}

size_t GrantTable::heldBy(uid_t uid) const {
    const auto held = byUser_.find(uid);
    return held == byUser_.end() ? 0 : held->second.size();
}

void GrantTable::forget(std::map<protocol::Ticket, Grant>::iterator grant) {
    const auto held = byUser_.find(grant->second.uid);
    if (held != byUser_.end()) {
        held->second.erase(grant->second.order);
        if (held->second.empty()) {
            byUser_.erase(held);
        }
    }
    // Last, because the uid and order read above live in this entry.
    grants_.erase(grant);
}

}  // namespace velorin::runtime

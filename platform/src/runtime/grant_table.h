// GrantTable: the tickets the service manager sent this process for lookups of its objects,
// until they are claimed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "protocol/service_manager_protocol.h"
#include "velorin/service.h"
#include "velorin/status.h"

namespace velorin::runtime {

// Tickets of one calling uid that wait to be claimed: the newest this many; an older one is
// forgotten, and its claim refused. A client claims its ticket with its first call; this is well
// above what the service manager lets one user's lookups queue for a service that does not read,
// and what its socket holds beside.
inline constexpr size_t kMaxPendingGrantsPerUser = 4096;
// How long a claim waits for a ticket that the service manager has not sent yet.
inline constexpr std::chrono::milliseconds kClaimWait{2000};

// A ticket names one registration's object (by its tag) for one uid, and is good once. The
// object is the one registered when the service manager looked it up: a claim gets it even when
// its registration (or the service manager) has ended since. The loop's thread alone uses it.
class GrantTable {
  public:
    // A ticket for a lookup of `tag` by `uid`; false for one held already (the first stands). A
    // uid past its bound pushes out its own oldest ticket, never another's.
    bool add(const protocol::Ticket& ticket, uint32_t tag, uid_t uid, sp<LocalObject> object);
    bool holds(const protocol::Ticket& ticket) const { return grants_.count(ticket) != 0; }
    // The object that `ticket` grants `uid` as `handle`, the ticket used up: kUnknownObject for no
    // such ticket, or one for another handle (used up all the same); kPermissionDenied for one
    // made for another user, which stays that user's.
    status_t claim(const protocol::Ticket& ticket, uint64_t handle, uid_t uid,
                   sp<LocalObject>* object);
    size_t heldBy(uid_t uid) const;
    size_t size() const { return grants_.size(); }
    // Whether a ticket came after `since`: a lookup whose caller is about to claim it.
    bool anySince(std::chrono::steady_clock::time_point since) const {
        return lastAdded_ > since && !grants_.empty();
    }

  private:
    struct Grant {
        uint32_t tag = 0;
        uid_t uid = 0;
        sp<LocalObject> object;
        uint64_t order = 0;  // its place among its uid's, in byUser_
    };
    void forget(std::map<protocol::Ticket, Grant>::iterator grant);

    std::map<protocol::Ticket, Grant> grants_;
    // The tickets of grants_ by uid, oldest first; a uid with none has no entry.
    std::map<uid_t, std::map<uint64_t, protocol::Ticket>> byUser_;
    uint64_t lastOrder_ = 0;
    std::chrono::steady_clock::time_point lastAdded_{};
};

}  // namespace velorin::runtime

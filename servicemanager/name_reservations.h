// Names kept across a restart: the names held when the daemon ended stay reserved for the users
// that held them for a while after the next start, so that no one else takes them before their
// services are back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

#include "name_state_file.h"

namespace velorin::servicemanager {

// How long a name stays reserved after a start. The runtime re-registers within its retry
// interval of a daemon's return, and within its backoff after a refusal; this leaves room for a
// busy host to bring its services back, while a name whose service does not return is free soon.
inline constexpr std::chrono::seconds kReservationGrace{30};

// The reservations of one start. Only the reserving uid (and root) may register a reserved name
// before it expires.
class NameReservations {
  public:
    using Clock = std::chrono::steady_clock;

    NameReservations() = default;
    NameReservations(const std::vector<HeldName>& names, Clock::time_point until);

    // True when `uid` may take `name` at `now`.
    bool allows(std::u16string_view name, uid_t uid, Clock::time_point now) const;
    size_t size() const { return reserved_.size(); }
    // The names reserved at `now`, with their users.
    std::vector<HeldName> pending(Clock::time_point now) const;
    // Forgets them once expired, so that they cost nothing after the grace period.
    void expire(Clock::time_point now);

  private:
    std::map<std::u16string, uid_t, std::less<>> reserved_;
    Clock::time_point until_{};
};

}  // namespace velorin::servicemanager

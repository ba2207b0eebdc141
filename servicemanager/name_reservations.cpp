/*
 * Holds names for the users that had them until a deadline set at construction; from then on
 * allows() and pending() ignore them, whether or not expire() has emptied the map.
 */
#include "name_reservations.h"

namespace velorin::servicemanager {

NameReservations::NameReservations(const std::vector<HeldName>& names, Clock::time_point until)
    : until_(until) {
    for (const HeldName& held : names) {
        // emplace keeps the first entry for a name, so a later duplicate does not change its user.
        reserved_.emplace(held.name, held.uid);
    }
}

bool NameReservations::allows(std::u16string_view name, uid_t uid, Clock::time_point now) const {
    if (uid == 0 || now >= until_) {
        return true;
    }
    const auto found = reserved_.find(name);
    return found == reserved_.end() || found->second == uid;
}

std::vector<HeldName> NameReservations::pending(Clock::time_point now) const {
    std::vector<HeldName> names;
    if (now < until_) {
        for (const auto& [name, uid] : reserved_) {
            names.push_back(HeldName{name, uid});
        }
    }
    return names;
}

void NameReservations::expire(Clock::time_point now) {
    if (now >= until_) {
        reserved_.clear();
    }
}

}  // namespace velorin::servicemanager

/*
 * Keeps the table of registered names and who holds each one. Besides the entries, ordered by
 * name, it maintains a count of names per connection and an index from channel and registration id
 * to the entry, and these must change together. add() and erase(), through which both remove() and
 * removeChannel() go, update all three and only then call the change listener. A user's total is
 * not counted here but held as a charge in the shared accounts, kept in the entry.
 */
#include "registry.h"

#include "name_rules.h"

namespace velorin::servicemanager {

namespace {

constexpr uid_t kRootUid = 0;

size_t countOf(const auto& counts, const auto& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

// An entry is dropped at zero, so the map holds only connections that have names.
void decrement(auto& counts, const auto& key) {
    const auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0) {
        counts.erase(found);
    }
}

}  // namespace

status_t Registry::add(const String16& name, const Registration& registration,
                       std::optional<Registration>* replaced) {
    // Cleared before any check, so a refused call reports nothing replaced.
    replaced->reset();
    if (!isValidServiceName(name.view())) {
        return kBadValue;
    }
    const Registrant& owner = registration.owner;
    const auto existing = entries_.find(name);
    const Registration* old = existing == entries_.end() ? nullptr : &existing->second.registration;
    // A user may replace only its own names, while root may take over anyone's.
    if (old != nullptr && old->owner.uid != owner.uid && owner.uid != kRootUid) {
        return kPermissionDenied;
    }
    // A replacement frees its old owner's share before the new one is charged: a name replaced
    // by its own user keeps its charge.
    const bool sameUser = old != nullptr && old->owner.uid == owner.uid;
    // A name the connection already holds is not counted against it twice. With a limit of 3 and 3
    // names held, registering one of them again gives 3 - 1 = 2 and passes; a fourth name gives 3
    // and is refused.
    const size_t connectionNames = countOf(perConnection_, owner.connection) -
                                   (old != nullptr && old->owner.connection == owner.connection);
    Charge charge;
    // The charge is taken last, so the other refusals never touch the accounts. A replacement
    // skips the overall limit because the table does not grow.
    if (connectionNames >= limits_.namesPerConnection ||
        (old == nullptr && entries_.size() >= limits_.registrations) ||
        (!sameUser && !Charge::take(accounts_, owner.uid, Holding::kRegistrations, 1, &charge))) {
        return kLimitExceeded;
    }
    auto entry = existing;
    if (old != nullptr) {
        *replaced = *old;
        // `old` points into the entry, so its owner and index key must be used before the new
        // registration overwrites them.
        uncountName(old->owner);
        byChannel_.erase(ChannelKey{old->channel, old->id});
        entry->second.registration = registration;
        entry->second.lookups = 0;
        if (!sameUser) {
            entry->second.charge = std::move(charge);  // gives the old owner's back
        }
    } else {
        entry = entries_.emplace(name, Entry{registration, std::move(charge)}).first;
    }
    countName(owner);
    byChannel_.emplace(ChannelKey{registration.channel, registration.id}, entry);
    notifyChange(
        name, old != nullptr ? protocol::NameChange::kReplaced : protocol::NameChange::kRegistered,
        owner.uid);
    return kOk;
}

// The id must match, so a late removal cannot take out a successor: once id 7 is replaced by id 9,
// removing 7 returns false.
bool Registry::remove(const String16& name, RegistrationId id) {
    const auto found = entries_.find(name);
    if (found == entries_.end() || found->second.registration.id != id) {
        return false;
    }
    erase(found);
    return true;
}

std::vector<String16> Registry::removeChannel(ChannelId channel) {
    std::vector<String16> names;
    // Keys sort by channel, then id. Among (4,9), (5,2), (5,8), (6,1), channel 5 starts at (5,2)
    // and stops at (6,1).
    auto it = byChannel_.lower_bound(ChannelKey{channel, 0});
    while (it != byChannel_.end() && it->first.first == channel) {
        const Entries::iterator entry = it->second;
        ++it;  // erase() drops the one before
        names.push_back(entry->first);
        erase(entry);
    }
    return names;
}

const Registration* Registry::find(const String16& name) const {
    const auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second.registration;
}

void Registry::countLookup(const String16& name) {
    if (const auto found = entries_.find(name); found != entries_.end()) {
        ++found->second.lookups;
    }
}

// Starts strictly after `after`, which need not be registered any more, so a walk can resume from
// the last name seen.
void Registry::visitFrom(const std::optional<String16>& after, const Visit& visit) const {
    for (auto it = after ? entries_.upper_bound(*after) : entries_.begin(); it != entries_.end();
         ++it) {
        if (!visit(it->first, it->second.registration, it->second.lookups)) {
            return;
        }
    }
}

bool Registry::servesAny(ChannelId channel) const {
    const auto first = byChannel_.lower_bound(ChannelKey{channel, 0});
    return first != byChannel_.end() && first->first.first == channel;
}

Registry::Page Registry::list(const std::optional<String16>& after) const {
    Page page;
    auto it = after ? entries_.upper_bound(*after) : entries_.begin();
    size_t bytes = 0;
    // The size is tested before each name is added, so the last one may pass the limit, but a page
    // is never empty while names remain. With a limit of 100 and names of 60 bytes, a page takes
    // two.
    for (; it != entries_.end() && bytes < protocol::kListPageBytes; ++it) {
        bytes += protocol::listedNameBytes(it->first);
        page.names.push_back(it->first);
    }
    page.more = it != entries_.end();
    return page;
}

void Registry::forEachHolder(
    const std::function<void(const String16& name, uid_t uid)>& visit) const {
    for (const auto& [name, entry] : entries_) {
        visit(name, entry.registration.owner.uid);
    }
}

size_t Registry::namesOfConnection(ConnectionId connection) const {
    return countOf(perConnection_, connection);
}

size_t Registry::namesOfUser(uid_t uid) const {
    return accounts_.held(uid, Holding::kRegistrations);
}

void Registry::countName(const Registrant& owner) {
    ++perConnection_[owner.connection];
}

void Registry::uncountName(const Registrant& owner) {
    decrement(perConnection_, owner.connection);
}

// `registration` refers into the entry, so the name and holder are copied out before the entry
// goes, for the notice that follows.
void Registry::erase(Entries::iterator entry) {
    const Registration& registration = entry->second.registration;
    uncountName(registration.owner);
    byChannel_.erase(ChannelKey{registration.channel, registration.id});
    const String16 name = entry->first;
    const uid_t holder = registration.owner.uid;
    entries_.erase(entry);
    notifyChange(name, protocol::NameChange::kEnded, holder);
}

// Runs synchronously, inside removeChannel()'s loop too, which holds an iterator to the next
// registration: the listener must not remove registrations.
void Registry::notifyChange(const String16& name, protocol::NameChange change, uid_t holder) const {
    if (changed_) {
        changed_(name, change, holder);
    }
}

}  // namespace velorin::servicemanager

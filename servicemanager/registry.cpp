#include "registry.h"

#include "name_rules.h"
#include "transport/service_manager_protocol.h"

namespace velorin::servicemanager {

namespace {

constexpr uid_t kRootUid = 0;

// Bytes a name takes in a listing reply: its length word, its units and a zero unit, padded to 4.
size_t listedBytes(const String16& name) {
    const size_t unitBytes = (name.size() + 1) * sizeof(char16_t);
    return sizeof(int32_t) + ((unitBytes + 3) & ~size_t{3});
}

size_t countOf(const auto& counts, const auto& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

void decrement(auto& counts, const auto& key) {
    const auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0) {
        counts.erase(found);
    }
}

}  // namespace

status_t Registry::add(const String16& name, RegistrationId id, Registrant owner,
                       std::optional<RegistrationId>* replaced) {
    replaced->reset();
    if (!isValidServiceName(name.view())) {
        return kBadValue;
    }
    const auto existing = entries_.find(name);
    const Entry* old = existing == entries_.end() ? nullptr : &existing->second;
    if (old != nullptr && old->owner.uid != owner.uid && owner.uid != kRootUid) {
        return kPermissionDenied;
    }
    // A replacement frees its old owner's share before the new one is charged.
    const size_t connectionNames = countOf(perConnection_, owner.connection) -
                                   (old != nullptr && old->owner.connection == owner.connection);
    const size_t userNames =
        countOf(perUser_, owner.uid) - (old != nullptr && old->owner.uid == owner.uid);
    if (connectionNames >= limits_.namesPerConnection ||
        userNames >= limits_.registrationsPerUser ||
        (old == nullptr && entries_.size() >= limits_.registrations)) {
        return kLimitExceeded;
    }
    if (old != nullptr) {
        *replaced = old->id;
        release(old->owner);
        existing->second = Entry{id, owner};
    } else {
        entries_.emplace(name, Entry{id, owner});
    }
    charge(owner);
    return kOk;
}

bool Registry::remove(const String16& name, RegistrationId id) {
    const auto found = entries_.find(name);
    if (found == entries_.end() || found->second.id != id) {
        return false;
    }
    release(found->second.owner);
    entries_.erase(found);
    return true;
}

const Registry::Entry* Registry::find(const String16& name) const {
    const auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second;
}

Registry::Page Registry::list(const std::optional<String16>& after) const {
    Page page;
    auto it = after ? entries_.upper_bound(*after) : entries_.begin();
    size_t bytes = 0;
    for (; it != entries_.end() && bytes < transport::kListPageBytes; ++it) {
        bytes += listedBytes(it->first);
        page.names.push_back(it->first);
    }
    page.more = it != entries_.end();
    return page;
}

size_t Registry::namesOfConnection(ConnectionId connection) const {
    return countOf(perConnection_, connection);
}

size_t Registry::namesOfUser(uid_t uid) const {
    return countOf(perUser_, uid);
}

void Registry::charge(const Registrant& owner) {
    ++perConnection_[owner.connection];
    ++perUser_[owner.uid];
}

void Registry::release(const Registrant& owner) {
    decrement(perConnection_, owner.connection);
    decrement(perUser_, owner.uid);
}

}  // namespace velorin::servicemanager

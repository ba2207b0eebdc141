// The registry: which name is served over which registration, who owns it, and the quotas.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quotas.h"
#include "velorin/status.h"
#include "velorin/string16.h"

namespace velorin::servicemanager {

using RegistrationId = uint64_t;
using ConnectionId = uint64_t;  // never reused while the daemon runs

// Who made a registration: the user it is charged to and the client connection it came over.
struct Registrant {
    uid_t uid = 0;
    ConnectionId connection = 0;
};

// Names sorted by UTF-16 code units, each held by one registration. Pure bookkeeping: the daemon
// owns the channels and tells the registry when one ends.
class Registry {
  public:
    struct Limits {
        size_t namesPerConnection = kMaxNamesPerConnection;
        size_t registrationsPerUser = kMaxRegistrationsPerUser;
        size_t registrations = kMaxRegistrations;
    };

    struct Entry {
        RegistrationId id = 0;
        Registrant owner;
    };

    struct Page {
        std::vector<String16> names;
        bool more = false;  // names follow the last one of this page
    };

    Registry() = default;
    explicit Registry(Limits limits) : limits_(limits) {}

    // Gives `name` to registration `id`. kBadValue for a name outside the name rules,
    // kPermissionDenied when a registration of another user holds it (root may take any name),
    // kLimitExceeded past a quota. A registration of the same user (or any, for root) is
    // replaced: its id goes to *replaced, and the caller ends it.
    status_t add(const String16& name, RegistrationId id, Registrant owner,
                 std::optional<RegistrationId>* replaced);

    // Ends registration `id` of `name`. False, and nothing changes, when `id` does not hold it.
    bool remove(const String16& name, RegistrationId id);

    const Entry* find(const String16& name) const;

    // The names after `after` (from the first when absent), in order, until the page holds
    // kListPageBytes of them as they are encoded in a reply. A page holds one name at least
    // whenever one follows `after`.
    Page list(const std::optional<String16>& after) const;

    size_t size() const { return entries_.size(); }
    size_t namesOfConnection(ConnectionId connection) const;
    size_t namesOfUser(uid_t uid) const;

  private:
    void charge(const Registrant& owner);
    void release(const Registrant& owner);

    Limits limits_;
    std::map<String16, Entry> entries_;
    std::unordered_map<ConnectionId, size_t> perConnection_;
    std::unordered_map<uid_t, size_t> perUser_;
};

}  // namespace velorin::servicemanager

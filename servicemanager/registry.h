// The registry: every registration, under its name: who owns it, the channel that serves it, and
// the quotas.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/service_manager_protocol.h"
#include "quotas.h"
#include "transport/socket.h"
#include "user_accounts.h"
#include "velorin/status.h"
#include "velorin/string16.h"

namespace velorin::servicemanager {

// Never reused while the daemon runs.
using RegistrationId = uint64_t;
using ConnectionId = uint64_t;
using ChannelId = uint64_t;

// Who made a registration: the user it is charged to and the client connection it came over.
struct Registrant {
    uid_t uid = 0;
    ConnectionId connection = 0;
};

// A registration: the one record the daemon keeps of it.
struct Registration {
    RegistrationId id = 0;  // larger for a later registration
    Registrant owner;
    ChannelId channel = 0;  // the registration channel that offers for it go to
    uint32_t tag = 0;       // names it in those offers
    // The process that registered it, as the kernel told the daemon: who serves it.
    transport::PeerCredentials registrant{};
    std::chrono::system_clock::time_point registered{};  // for the statistics
};

// Names sorted by UTF-16 code units, each held by one registration. Pure bookkeeping: the daemon
// owns the channels and tells the registry when one ends. Each registration is charged to its
// user's account (Holding::kRegistrations); the count per connection is the registry's own.
class Registry {
  public:
    struct Limits {
        size_t namesPerConnection = kMaxNamesPerConnection;
        size_t registrations = kMaxRegistrations;
    };

    // A page of names, as a kListServices reply carries it.
    using Page = protocol::ListReply;

    explicit Registry(UserAccounts& accounts) : Registry(accounts, Limits()) {}
    Registry(UserAccounts& accounts, Limits limits) : accounts_(accounts), limits_(limits) {}

    // Gives `name` to `registration`. kBadValue for a name outside the name rules,
    // kPermissionDenied when a registration of another user holds it (root may take any name),
    // kLimitExceeded past a quota. A registration of the same user (or any, for root) is
    // replaced: it goes to *replaced, and the caller tells its service.
    status_t add(const String16& name, const Registration& registration,
                 std::optional<Registration>* replaced);

    // Ends registration `id` of `name`. False, and nothing changes, when `id` does not hold it.
    bool remove(const String16& name, RegistrationId id);

    // Ends every registration that `channel` serves. Their names, the earliest made first.
    std::vector<String16> removeChannel(ChannelId channel);

    const Registration* find(const String16& name) const;
    // Counts a lookup that found `name`, for the statistics.
    void countLookup(const String16& name);
    // Calls `visit` with each name after `after` (from the first when absent), its registration
    // and the lookups that found it, in order, until it returns false.
    using Visit = std::function<bool(const String16& name, const Registration& registration,
                                     uint64_t lookups)>;
    void visitFrom(const std::optional<String16>& after, const Visit& visit) const;
    bool servesAny(ChannelId channel) const;

    // The names after `after` (from the first when absent), in order, until the page holds
    // kListPageBytes of them as they are encoded in a reply. A page holds one name at least
    // whenever one follows `after`.
    Page list(const std::optional<String16>& after) const;

    size_t size() const { return entries_.size(); }
    // Calls `visit` with every name and the user that holds it, in order.
    void forEachHolder(const std::function<void(const String16& name, uid_t uid)>& visit) const;
    // Runs after each change of which names are held, and by whom: the name, what became of it,
    // and the user that holds it now (for kEnded, the user that held it).
    using ChangeListener =
        std::function<void(const String16& name, protocol::NameChange change, uid_t holder)>;
    void watchChanges(ChangeListener changed) { changed_ = std::move(changed); }
    size_t namesOfConnection(ConnectionId connection) const;
    size_t namesOfUser(uid_t uid) const;

  private:
    struct Entry {
        Registration registration;
        Charge charge;  // the name, in its user's account
        uint64_t lookups = 0;
    };
    using Entries = std::map<String16, Entry>;
    using ChannelKey = std::pair<ChannelId, RegistrationId>;

    // The count of names per connection.
    void countName(const Registrant& owner);
    void uncountName(const Registrant& owner);
    void erase(Entries::iterator entry);
    void notifyChange(const String16& name, protocol::NameChange change, uid_t holder) const;

    UserAccounts& accounts_;
    Limits limits_;
    Entries entries_;
    // The entry of each registration by its channel, a channel's in the order they were made.
    // Kept in step with entries_ by add() and erase() alone.
    std::map<ChannelKey, Entries::iterator> byChannel_;
    std::unordered_map<ConnectionId, size_t> perConnection_;
    ChangeListener changed_;
};

}  // namespace velorin::servicemanager

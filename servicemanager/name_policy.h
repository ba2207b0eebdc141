// The name policy: which users and groups may register which names, and who may look them up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/socket.h"
#include "velorin/status.h"

namespace velorin::servicemanager {

// Bounds of a policy file, checked before anything is kept of it. A policy names services and
// users by the dozen; these leave a host's worth of room and keep a bad file from costing memory.
inline constexpr size_t kMaxPolicyBytes = 1u << 20;
inline constexpr size_t kMaxPolicyLineBytes = 4096;
inline constexpr size_t kMaxPolicyRules = 4096;

// What a rule allows.
enum class PolicyRight { kRegister, kLookUp };

// Whom a rule is for: one user, every member of one group (by the group the kernel reports for
// the peer's process), or anyone.
struct PolicySubject {
    enum class Kind { kUser, kGroup, kAnyone };
    Kind kind = Kind::kAnyone;
    uint32_t id = 0;

    bool includes(const transport::PeerCredentials& peer) const;
};

// An exact name, or every name that starts with a prefix (written with a trailing '*'; '*' alone
// is every name).
struct NamePattern {
    std::u16string text;
    bool prefix = false;

    bool matches(std::u16string_view name) const;
};

struct PolicyRule {
    PolicyRight right = PolicyRight::kRegister;
    PolicySubject subject;
    NamePattern names;
};

// Where a policy file is wrong, for the operator: "FILE:LINE: REASON" (LINE 0 for the file as a
// whole).
struct PolicyError {
    std::string file;
    size_t line = 0;
    std::string reason;

    std::string describe() const;
};

// Turns user and group names into numbers when a policy is read, never while serving.
struct IdResolver {
    std::function<std::optional<uint32_t>(const std::string&)> user;
    std::function<std::optional<uint32_t>(const std::string&)> group;

    // The system's user and group databases.
    static IdResolver system();
};

// Root and the daemon's own user may register any name and look any up. Others may register what
// a register rule gives them. A name that no lookup rule covers is open to every lookup; a name
// that one covers may be looked up by the subjects of the rules that cover it (and by root, the
// daemon's user and the user that holds it).
class NamePolicy {
  public:
    // The policy without a file: no rule.
    explicit NamePolicy(uid_t daemonUid = 0) : daemonUid_(daemonUid) {}
    NamePolicy(uid_t daemonUid, std::vector<PolicyRule> rules);

    bool mayRegister(const transport::PeerCredentials& peer, std::u16string_view name) const;
    // `holder` is the uid of the registration that holds the name.
    bool mayLookUp(const transport::PeerCredentials& peer, std::u16string_view name,
                   uid_t holder) const;

    size_t ruleCount() const { return rules_.size(); }

  private:
    bool isPrivileged(uid_t uid) const { return uid == 0 || uid == daemonUid_; }
    bool grants(PolicyRight right, const transport::PeerCredentials& peer,
                std::u16string_view name) const;

    uid_t daemonUid_;
    std::vector<PolicyRule> rules_;
};

// Reads the policy text of `fileName`: one rule a line, "register|lookup WHO NAMES", where WHO is
// "user:NAME", "user:NUMBER", "group:NAME", "group:NUMBER" or "*", and NAMES a service name, a
// prefix ending in '*', or '*'. '#' starts a comment; blank lines are skipped. kBadValue with
// `error` at the first fault.
status_t parseNamePolicy(std::string_view text, std::string_view fileName, uid_t daemonUid,
                         const IdResolver& ids, NamePolicy* policy, PolicyError* error);

// Reads the policy file at `path`: a regular file (a symbolic link as its last component is
// refused) of at most kMaxPolicyBytes which, when the daemon runs as root, belongs to root and
// only root may write.
status_t loadNamePolicy(const std::string& path, uid_t daemonUid, const IdResolver& ids,
                        NamePolicy* policy, PolicyError* error);

}  // namespace velorin::servicemanager

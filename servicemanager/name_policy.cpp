/*
 * Turns a policy file into a list of rules and answers from it who may register a name or look it
 * up. loadNamePolicy reads the file and checks its owner, parseNamePolicy goes through its lines,
 * and parseRule makes one rule of each, with account names already turned into numbers. The
 * caller's policy is replaced only after the whole text has parsed, so a failure leaves it as it
 * was. Questions are answered by scanning the rules until one matches, so their order has no
 * effect.
 */
#include "name_policy.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <type_traits>
#include <utility>

#include "config_words.h"
#include "name_rules.h"
#include "small_file.h"
#include "velorin/string16.h"
#include "velorin/string8.h"

namespace velorin::servicemanager {

namespace {

// Room for the entries of the user and group databases that getpwnam_r and getgrnam_r fill; a
// group with a long member list may need more, which the lookups grow to up to this bound.
constexpr size_t kMaxDatabaseEntryBytes = 1u << 20;

// Serves both databases, as getpwnam_r and getgrnam_r have the same shape. A name that does not
// exist and a database that cannot be read both give no number.
template <typename Entry, typename Lookup>
std::optional<uint32_t> lookUpId(const std::string& name, Lookup lookup) {
    std::vector<char> buffer(16u << 10);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int error = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means that the entry did not fit. The buffer doubles from 16 KiB and reaches the
        // bound of 1 MiB after six rounds; an ERANGE at that size counts as a failed lookup.
        if (error == ERANGE && buffer.size() < kMaxDatabaseEntryBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // These functions report a missing name as success with a null result, so both have to be
        // tested.
        if (error != 0 || found == nullptr) {
            return std::nullopt;
        }
        // Decided at compile time, because each entry type lacks the other's member. Only the
        // number is returned, as the entry's strings point into the local buffer.
        if constexpr (std::is_same_v<Entry, struct passwd>) {
            return found->pw_uid;
        } else {
            return found->gr_gid;
        }
    }
}

// Fills `rule` from the words of one line; the reason when they are not a rule.
std::optional<std::string> parseRule(const std::vector<std::string_view>& words,
                                     const IdResolver& ids, PolicyRule* rule) {
    if (words.size() != 3) {
        return "a rule is three words: register|lookup WHO NAMES";
    }
    if (words[0] == "register") {
        rule->right = PolicyRight::kRegister;
    } else if (words[0] == "lookup") {
        rule->right = PolicyRight::kLookUp;
    } else {
        return "unknown right " + quoted(words[0]) + " (register or lookup)";
    }

    const std::string_view who = words[1];
    if (who == "*") {
        rule->subject = PolicySubject{PolicySubject::Kind::kAnyone, 0};
    } else {
        const bool user = who.starts_with("user:");
        if (!user && !who.starts_with("group:")) {
            return "unknown subject " + quoted(who) + " (user:, group: or *)";
        }
        // 5 and 6 are the lengths of "user:" and "group:", so "group:audio" leaves "audio".
        const std::string_view id = who.substr(user ? 5 : 6);
        if (id.empty()) {
            return "a subject needs a name or a number";
        }
        // A number is tried first: "user:1000" means uid 1000 with no database lookup, even if no
        // such account exists.
        std::optional<uint32_t> number = parseNumber(id);
        if (!number) {
            number = user ? ids.user(std::string(id)) : ids.group(std::string(id));
        }
        if (!number) {
            return std::string(user ? "unknown user " : "unknown group ") + quoted(id);
        }
        rule->subject =
            PolicySubject{user ? PolicySubject::Kind::kUser : PolicySubject::Kind::kGroup, *number};
    }

    std::string_view names = words[2];
    // "media.*" becomes the prefix "media.", and "*" alone becomes an empty prefix, which matches
    // every name.
    rule->names.prefix = names.ends_with('*');
    if (rule->names.prefix) {
        names.remove_suffix(1);
    }
    const String16 units(names);
    // Converts to UTF-16 and back: bytes that do not return unchanged were not valid UTF-8, and
    // would otherwise give a rule for a name other than the one written.
    if (String8(units).view() != names) {
        return "names are not UTF-8";
    }
    rule->names.text = std::u16string(units.view());
    // Empty text is accepted only as the rest of "*"; any other prefix must itself pass as a
    // service name.
    const bool valid =
        rule->names.text.empty() ? rule->names.prefix : isValidServiceName(rule->names.text);
    if (!valid) {
        return quoted(words[2]) + " is neither a service name nor a prefix";
    }
    return std::nullopt;
}

}  // namespace

bool PolicySubject::includes(const transport::PeerCredentials& peer) const {
    switch (kind) {
        case Kind::kUser:
            return peer.uid == id;
        case Kind::kGroup:
            return peer.gid == id;
        case Kind::kAnyone:
            return true;
    }
    // Reached only by a kind outside the enumeration, which then includes nobody.
    return false;
}

bool NamePattern::matches(std::u16string_view name) const {
    return prefix ? name.starts_with(text) : name == text;
}

std::string PolicyError::describe() const {
    return file + ":" + std::to_string(line) + ": " + reason;
}

IdResolver IdResolver::system() {
    return IdResolver{
        [](const std::string& name) { return lookUpId<struct passwd>(name, ::getpwnam_r); },
        [](const std::string& name) { return lookUpId<struct group>(name, ::getgrnam_r); },
    };
}

NamePolicy::NamePolicy(uid_t daemonUid, std::vector<PolicyRule> rules)
    : daemonUid_(daemonUid), rules_(std::move(rules)) {}

// The right, the subject and the name must all match within one rule; parts of different rules do
// not add up to a grant.
bool NamePolicy::grants(PolicyRight right, const transport::PeerCredentials& peer,
                        std::u16string_view name) const {
    return std::any_of(rules_.begin(), rules_.end(), [&](const PolicyRule& rule) {
        return rule.right == right && rule.subject.includes(peer) && rule.names.matches(name);
    });
}

bool NamePolicy::mayRegister(const transport::PeerCredentials& peer,
                             std::u16string_view name) const {
    return isPrivileged(peer.uid) || grants(PolicyRight::kRegister, peer, name);
}

bool NamePolicy::mayLookUp(const transport::PeerCredentials& peer, std::u16string_view name,
                           uid_t holder) const {
    // The holder may look up its own name even when the lookup rules covering it leave its user
    // out.
    if (isPrivileged(peer.uid) || peer.uid == holder) {
        return true;
    }
    // Asks whether any lookup rule names this service, whoever the rule is for. With the single
    // rule "lookup user:1000 media.*", uid 1001 is refused "media.player", which is covered, but
    // may look up "clock", which is not.
    const bool covered = std::any_of(rules_.begin(), rules_.end(), [name](const PolicyRule& rule) {
        return rule.right == PolicyRight::kLookUp && rule.names.matches(name);
    });
    return !covered || grants(PolicyRight::kLookUp, peer, name);
}

status_t parseNamePolicy(std::string_view text, std::string_view fileName, uid_t daemonUid,
                         const IdResolver& ids, NamePolicy* policy, PolicyError* error) {
    const auto fail = [&](size_t line, std::string reason) {
        *error = PolicyError{std::string(fileName), line, std::move(reason)};
        return kBadValue;
    };
    // Checked here as well as on reading, since the text may come from a caller other than
    // loadNamePolicy.
    if (text.size() > kMaxPolicyBytes) {
        return fail(0, "larger than " + std::to_string(kMaxPolicyBytes) + " bytes");
    }
    std::vector<PolicyRule> rules;
    const std::optional<LineError> wrong = forEachLine(
        text, kMaxPolicyLineBytes,
        [&](size_t, const std::vector<std::string_view>& words) -> std::optional<std::string> {
            // Tested before the line is parsed: rule 4096 is still kept, and the next one is the
            // fault reported.
            if (rules.size() == kMaxPolicyRules) {
                return "more than " + std::to_string(kMaxPolicyRules) + " rules";
            }
            PolicyRule rule;
            if (std::optional<std::string> reason = parseRule(words, ids, &rule)) {
                return reason;
            }
            rules.push_back(std::move(rule));
            return std::nullopt;
        });
    // Returns before the assignment below, so the rules read ahead of the fault are dropped with
    // the local list.
    if (wrong) {
        return fail(wrong->line, wrong->reason);
    }
    *policy = NamePolicy(daemonUid, std::move(rules));
    return kOk;
}

status_t loadNamePolicy(const std::string& path, uid_t daemonUid, const IdResolver& ids,
                        NamePolicy* policy, PolicyError* error) {
    const auto fail = [&](std::string reason) {
        *error = PolicyError{path, 0, std::move(reason)};
        return kBadValue;
    };
    struct stat info {};
    std::string text;
    // Yields the file's metadata together with its text, so the ownership check needs no second
    // look at the path.
    const int failure = readSmallFile(path, kMaxPolicyBytes, &info, &text);
    if (failure != 0) {
        return fail(readFailureReason(failure, kMaxPolicyBytes));
    }
    // Applies only when the daemon runs as root, as another user's daemon may use a file of its
    // own. Mode 0644 passes; 0664 fails even if the group is root's.
    if (daemonUid == 0 && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        return fail("must belong to root and be writable by root alone");
    }
    return parseNamePolicy(text, path, daemonUid, ids, policy, error);
}

}  // namespace velorin::servicemanager

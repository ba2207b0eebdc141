#include "service_declaration.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "config_words.h"
#include "name_rules.h"
#include "velorin/string8.h"

namespace velorin::servicemanager {

namespace {

constexpr uid_t kRootUid = 0;
// Room for an entry of the user database; grown to this bound for a long one.
constexpr size_t kMaxUserEntryBytes = 1u << 20;
// The most groups a user may be a member of, as the kernel counts them (NGROUPS_MAX).
constexpr int kMaxGroups = 65536;

std::optional<UserRecord> lookUpUser(const std::string& name) {
    std::vector<char> buffer(16u << 10);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < kMaxUserEntryBytes) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr) {
        return std::nullopt;
    }
    UserRecord user{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir, {}};
    int count = 32;
    for (;;) {
        user.groups.resize(static_cast<size_t>(count));
        const int listed = count;
        if (::getgrouplist(found->pw_name, found->pw_gid, user.groups.data(), &count) >= 0) {
            user.groups.resize(static_cast<size_t>(count));
            return user;
        }
        if (count <= listed || count > kMaxGroups) {
            return std::nullopt;
        }
    }
}

// What the words of one line set; the reason when they are not a setting.
std::optional<std::string> applySetting(const std::vector<std::string_view>& words,
                                        const AccountResolver& accounts,
                                        ServiceDeclaration* declaration,
                                        std::optional<std::string>* groupName) {
    const std::string_view key = words[0];
    const size_t values = words.size() - 1;
    if (key == "run") {
        if (values == 0 || values > kMaxCommandWords || !words[1].starts_with('/')) {
            return "run takes an absolute path and at most " +
                   std::to_string(kMaxCommandWords - 1) + " arguments";
        }
        declaration->command.assign(words.begin() + 1, words.end());
        return std::nullopt;
    }
    if (values != 1) {
        return quoted(key) + " takes one value";
    }
    const std::string value(words[1]);
    if (key == "name") {
        const String16 name(value);
        if (String8(name).view() != value || !isValidServiceName(name.view())) {
            return quoted(value) + " is not a service name";
        }
        if (std::find(declaration->names.begin(), declaration->names.end(), name) !=
            declaration->names.end()) {
            return quoted(value) + " is declared twice";
        }
        if (declaration->names.size() == kMaxNamesPerDeclaration) {
            return "more than " + std::to_string(kMaxNamesPerDeclaration) + " names";
        }
        declaration->names.push_back(name);
    } else if (key == "user") {
        const std::optional<UserRecord> user = accounts.user(value);
        if (!user) {
            return "unknown user " + quoted(value);
        }
        declaration->user = *user;
    } else if (key == "group") {
        *groupName = value;
    } else if (key == "unit") {
        const std::optional<std::string> starter = accounts.unitStarter();
        if (!starter) {
            return "a unit, but no init system's control program to start it";
        }
        declaration->command = {*starter, "start", "--no-block", "--", value};
        declaration->unit = true;
    } else if (key == "start-within") {
        const std::optional<uint32_t> ms = parseNumber(value);
        if (!ms || *ms == 0 || *ms > kMaxStartLimit.count()) {
            return "start-within takes 1 to " + std::to_string(kMaxStartLimit.count()) +
                   " milliseconds";
        }
        declaration->startLimit = std::chrono::milliseconds(*ms);
    } else {
        return "unknown setting " + quoted(key) + " (name, run, user, group, unit or start-within)";
    }
    return std::nullopt;
}

// What the file as a whole lacks or may not do; the reason when it is not a declaration.
std::optional<std::string> checkWhole(const DeclarationContext& context, bool sawUser,
                                      const std::optional<std::string>& groupName,
                                      const AccountResolver& accounts,
                                      ServiceDeclaration* declaration) {
    if (declaration->names.empty()) {
        return "no name";
    }
    if (declaration->command.empty()) {
        return "neither run nor unit";
    }
    if (declaration->unit) {
        if (sawUser || groupName) {
            return "a unit says itself whom it runs as: no user or group beside it";
        }
        // The control program asks the init system, as the daemon's user.
        declaration->user = UserRecord{context.daemonUid, ::getegid(), "", "/", {::getegid()}};
        declaration->gid = ::getegid();
        return std::nullopt;
    }
    if (!sawUser) {
        return "no user to run as";
    }
    if (declaration->user.uid == kRootUid && context.fileOwner != kRootUid) {
        return "runs as root, but root does not own the file";
    }
    if (context.daemonUid != kRootUid && declaration->user.uid != context.daemonUid) {
        return "runs as uid " + std::to_string(declaration->user.uid) +
               ", but this daemon runs as uid " + std::to_string(context.daemonUid) +
               " and can start services as its own user alone";
    }
    declaration->gid = declaration->user.gid;
    if (groupName) {
        std::optional<uint32_t> gid = parseNumber(*groupName);
        if (!gid) {
            gid = accounts.group(*groupName);
        }
        if (!gid) {
            return "unknown group " + quoted(*groupName);
        }
        declaration->gid = *gid;
    }
    return std::nullopt;
}

}  // namespace

AccountResolver AccountResolver::system() {
    return AccountResolver{lookUpUser, IdResolver::system().group,
                           []() -> std::optional<std::string> {
                               for (const char* path : kUnitStarterPaths) {
                                   if (::access(path, X_OK) == 0) {
                                       return std::string(path);
                                   }
                               }
                               return std::nullopt;
                           }};
}

status_t parseServiceDeclaration(std::string_view text, std::string_view fileName,
                                 const DeclarationContext& context, const AccountResolver& accounts,
                                 ServiceDeclaration* declaration, PolicyError* error) {
    const auto fail = [&](size_t line, std::string reason) {
        *error = PolicyError{std::string(fileName), line, std::move(reason)};
        return kBadValue;
    };
    if (text.size() > kMaxDeclarationBytes) {
        return fail(0, "larger than " + std::to_string(kMaxDeclarationBytes) + " bytes");
    }
    ServiceDeclaration read;
    read.file = std::string(fileName);
    std::optional<std::string> groupName;
    bool sawUser = false;
    bool sawLimit = false;
    const std::optional<LineError> wrong = forEachLine(
        text, kMaxDeclarationLineBytes,
        [&](size_t, const std::vector<std::string_view>& words) -> std::optional<std::string> {
            const std::string_view key = words[0];
            const bool seen = (key == "run" || key == "unit") ? !read.command.empty()
                              : key == "user"                 ? sawUser
                              : key == "group"                ? groupName.has_value()
                              : key == "start-within"         ? sawLimit
                                                              : false;
            if (seen) {
                return quoted(key) + " once only (run or unit, one of them)";
            }
            sawUser = sawUser || key == "user";
            sawLimit = sawLimit || key == "start-within";
            return applySetting(words, accounts, &read, &groupName);
        });
    if (wrong) {
        return fail(wrong->line, wrong->reason);
    }
    if (std::optional<std::string> reason =
            checkWhole(context, sawUser, groupName, accounts, &read)) {
        return fail(0, std::move(*reason));
    }
    *declaration = std::move(read);
    return kOk;
}

}  // namespace velorin::servicemanager

// A declared service: a file that names the services' names and says how to start it when one is
// first looked up. The format, one setting a line, '#' starting a comment:
//
//   name example.greeter              a name it registers (one line each, at least one)
//   run /usr/bin/example-greeter -q   the program, an absolute path, and its arguments: words
//                                     split at blanks, never through a shell
//   user greeter                      the user it runs as (required with run); root only when
//                                     the file says "user root" and root owns the file
//   group greeter                     its group (default: the user's own); the user's other
//                                     groups come with it
//   unit example-greeter.service      instead of run: the init system's unit to start, asked
//                                     for without waiting
//   start-within 5000                 the milliseconds a start may take until every lookup
//                                     waiting for it is answered (default 10000)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "name_policy.h"
#include "velorin/status.h"
#include "velorin/string16.h"

namespace velorin::servicemanager {

// Bounds of a declaration, checked before anything is kept of it. A service has a few names and
// a short command line; these leave room and keep a bad file from costing memory.
inline constexpr size_t kMaxDeclarationBytes = 64u << 10;
inline constexpr size_t kMaxDeclarationLineBytes = 4096;
inline constexpr size_t kMaxNamesPerDeclaration = 64;
inline constexpr size_t kMaxCommandWords = 64;
// How long a start may take: the default and the most a file may ask. A start waits for its
// service to register; past a minute a client's own call has long given up (its default limit is
// 25 s).
inline constexpr std::chrono::milliseconds kDefaultStartLimit{10000};
inline constexpr std::chrono::milliseconds kMaxStartLimit{60000};

// Where the init system's control program may be, for declarations with a unit.
inline constexpr const char* kUnitStarterPaths[] = {"/usr/bin/systemctl", "/bin/systemctl"};

// What the user database says of a user: read when the declarations are read, never while
// serving, so that no lookup in it stalls the loop.
struct UserRecord {
    uid_t uid = 0;
    gid_t gid = 0;  // its own group
    std::string name;
    std::string home;
    std::vector<gid_t> groups;  // every group it is a member of, its own among them
};

struct AccountResolver {
    std::function<std::optional<UserRecord>(const std::string& name)> user;
    std::function<std::optional<uint32_t>(const std::string& name)> group;
    // The path of the program that starts units, when there is one.
    std::function<std::optional<std::string>()> unitStarter;

    static AccountResolver system();
};

struct ServiceDeclaration {
    std::string file;  // where it was read, for the log
    std::string key;   // its file name: a declaration under /etc replaces the packaged one
    std::vector<String16> names;
    std::vector<std::string> command;  // the program and its arguments
    bool unit = false;                 // the command asks the init system to start a unit
    UserRecord user;                   // whom it runs as
    gid_t gid = 0;
    std::chrono::milliseconds startLimit = kDefaultStartLimit;
};

// Who owns the file and who reads it: a file of another user than root may not make a service
// run as root, and a non-root daemon can start services as its own user alone.
struct DeclarationContext {
    uid_t daemonUid = 0;
    uid_t fileOwner = 0;
};

// Reads a declaration from `text`. kBadValue with FILE:LINE and the reason in `error` for one
// that is malformed.
status_t parseServiceDeclaration(std::string_view text, std::string_view fileName,
                                 const DeclarationContext& context, const AccountResolver& accounts,
                                 ServiceDeclaration* declaration, PolicyError* error);

}  // namespace velorin::servicemanager

// The folders of declared services: the packaged one under the prefix and the administrator's
// under /etc, read at start and on SIGHUP.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "service_declaration.h"

namespace velorin::servicemanager {

// Declaration files the daemon reads in all: a host declares some dozens.
inline constexpr size_t kMaxDeclaredServices = 1024;
// The suffix of a declaration's file name; other files (an editor's backup) are passed over.
inline constexpr std::string_view kDeclarationSuffix = ".service";

// The default folders, the later one's files replacing the earlier one's of the same name.
std::vector<std::string> defaultDeclarationFolders();

// Reads every declaration in `folders`, in order of file name within each, a file of a later
// folder replacing the one of the same name in an earlier. A file is refused, alone, with
// FILE:LINE and the reason in the log, when it is malformed, not a regular file, writable by
// others than its owner, or owned by another user than root (or, for a daemon that is not root,
// than the daemon's own user), or when it declares a name that an earlier file declares. A folder
// that is missing declares nothing.
std::vector<ServiceDeclaration> loadDeclaredServices(const std::vector<std::string>& folders,
                                                     uid_t daemonUid,
                                                     const AccountResolver& accounts);

}  // namespace velorin::servicemanager

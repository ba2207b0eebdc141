/*
 * Gathers declaration files from a list of folders and turns them into service declarations,
 * passing over bad files one at a time. File names are merged into one sorted map before anything
 * is read, so a later folder's file hides an earlier one of the same name even if it is then
 * refused. Each remaining path is checked for owner and mode, parsed, and compared with the names
 * already claimed. Refusals go to the log, and the caller gets just the accepted declarations.
 */
#include "declared_services.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "log.h"
#include "small_file.h"

#ifndef VELORIN_PACKAGED_SERVICES_DIR
// Used when the build does not define a folder of its own.
#define VELORIN_PACKAGED_SERVICES_DIR "/usr/local/share/velorin/services"
#endif

namespace velorin::servicemanager {

namespace {

constexpr uid_t kRootUid = 0;
constexpr const char* kAdministratorFolder = "/etc/velorin/services";

// The declaration files of `folder`, by file name; nothing for a folder that is missing.
std::vector<std::string> filesOf(const std::string& folder) {
    std::vector<std::string> names;
    // The deleter closes the folder on every return; a null pointer from a failed opendir is never
    // passed to it.
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
    if (!directory) {
        // A missing folder is normal and stays silent; other failures are logged, and the folder
        // then counts as empty.
        if (errno != ENOENT) {
            logLine("cannot read the declared services in " + folder + ": " + std::strerror(errno));
        }
        return names;
    }
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with('.') && name.size() > kDeclarationSuffix.size() &&
            name.ends_with(kDeclarationSuffix)) {
            names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads one file; the reason it is refused in `error`.
status_t readDeclaration(const std::string& path, uid_t daemonUid, const AccountResolver& accounts,
                         ServiceDeclaration* declaration, PolicyError* error) {
    struct stat info {};
    std::string text;
    const int failure = readSmallFile(path, kMaxDeclarationBytes, &info, &text);
    if (failure != 0) {
        *error = PolicyError{path, 0, readFailureReason(failure, kMaxDeclarationBytes)};
        return kBadValue;
    }
    // As the policy: what says which program runs as whom is root's to write (or, for a daemon
    // that is not root, its own user's).
    const bool ownerTrusted = info.st_uid == kRootUid || info.st_uid == daemonUid;
    // Either write bit is enough to refuse the file: mode 0644 passes, 0664 does not.
    if (!ownerTrusted || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error =
            PolicyError{path, 0,
                        daemonUid == kRootUid
                            ? "must belong to root and be writable by root alone"
                            : "must belong to root or this daemon's user, writable by it alone"};
        return kBadValue;
    }
    return parseServiceDeclaration(text, path, DeclarationContext{daemonUid, info.st_uid}, accounts,
                                   declaration, error);
}

}  // namespace

std::vector<std::string> defaultDeclarationFolders() {
    return {VELORIN_PACKAGED_SERVICES_DIR, kAdministratorFolder};
}

std::vector<ServiceDeclaration> loadDeclaredServices(const std::vector<std::string>& folders,
                                                     uid_t daemonUid,
                                                     const AccountResolver& accounts) {
    // The path of each file name, the later folder's replacing the earlier's.
    std::map<std::string, std::string> paths;
    for (const std::string& folder : folders) {
        for (const std::string& name : filesOf(folder)) {
            // Assignment, not emplace, is what lets the later folder win.
            paths[name] = folder + "/" + name;
        }
    }
    std::vector<ServiceDeclaration> declarations;
    std::map<String16, std::string> declaredBy;
    // The map's order decides who keeps a contested name: a.service comes before b.service,
    // whichever folders they are in.
    for (const auto& [key, path] : paths) {
        // Refused files do not count towards the limit. The loop goes on past it so that each file
        // left out is logged.
        if (declarations.size() == kMaxDeclaredServices) {
            logLine("refused the declared service " + path + ": more than " +
                    std::to_string(kMaxDeclaredServices) + " declared services");
            continue;
        }
        ServiceDeclaration declaration;
        PolicyError error;
        if (readDeclaration(path, daemonUid, accounts, &declaration, &error) != kOk) {
            logLine("refused the declared service " + error.describe());
            continue;
        }
        // Checked before any name is recorded, so a refused file claims none of its names.
        const auto taken =
            std::find_if(declaration.names.begin(), declaration.names.end(),
                         [&](const String16& name) { return declaredBy.contains(name); });
        if (taken != declaration.names.end()) {
            logLine("refused the declared service " + path + ":0: " + quoteName(taken->view()) +
                    " is declared by " + declaredBy[*taken] + " already");
            continue;
        }
        // Must come before the move below, which gives the names away.
        for (const String16& name : declaration.names) {
            declaredBy.emplace(name, path);
        }
        // The key is the file name without its suffix: "audio.service" has 13 characters, less 8
        // leaves "audio".
        declaration.key = key.substr(0, key.size() - kDeclarationSuffix.size());
        declarations.push_back(std::move(declaration));
    }
    return declarations;
}

}  // namespace velorin::servicemanager

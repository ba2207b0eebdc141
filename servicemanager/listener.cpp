#include "listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quotas.h"
#include "transport/socket.h"

namespace velorin::servicemanager {

namespace {

constexpr int kActivatedSocket = 3;  // the first descriptor socket activation hands over

// The socket handed over by socket activation, when there is one for this process. The variables
// go either way, so that they cannot mislead anything this process starts.
bool takeActivatedSocket(UniqueFd* socket) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    const bool ours = pid != nullptr && fds != nullptr &&
                      std::string_view(pid) == std::to_string(::getpid()) &&
                      std::string_view(fds) == "1";
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!ours) {
        return false;
    }
    socket->reset(kActivatedSocket);
    return true;
}

status_t prepareActivatedSocket(int fd) {
    int listening = 0;
    socklen_t length = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
        return kBadValue;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        return kUnknownError;
    }
    return transport::setNonBlocking(fd, true);
}

std::string socketAddress(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0') {
        return "descriptor " + std::to_string(fd);
    }
    return std::string(address.sun_path, ::strnlen(address.sun_path, sizeof(address.sun_path)));
}

// Makes the missing directories above `path`, each with mode 0755.
void makeParentDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);  // an existing one is fine
    }
}

// A socket file left behind by a daemon that did not exit cleanly is removed; one that a live
// daemon listens on is not.
status_t clearStaleSocket(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return kOk;
    }
    UniqueFd probe;
    if (transport::connectTo(path, &probe) == kOk) {
        return kAlreadyExists;
    }
    ::unlink(path.c_str());
    return kOk;
}

status_t listenOnPath(const std::string& path, UniqueFd* socket, ListeningSocket* created) {
    makeParentDirectories(path);
    status_t status = clearStaleSocket(path);
    if (status == kOk) {
        status = transport::listenAt(path, kListenBacklog, socket);
    }
    if (status != kOk) {
        return status;
    }
    // Who may use the daemon is decided by uid, not by the file's permissions.
    struct stat info {};
    if (::chmod(path.c_str(), 0666) != 0 || ::stat(path.c_str(), &info) != 0) {
        return kPermissionDenied;
    }
    created->device = info.st_dev;
    created->inode = info.st_ino;
    return kOk;
}

}  // namespace

status_t openListener(const std::string& path, ListeningSocket* listening) {
    status_t status = kOk;
    if (takeActivatedSocket(&listening->socket)) {
        status = prepareActivatedSocket(listening->socket.get());
    } else {
        status = listenOnPath(path, &listening->socket, listening);
        if (status == kOk) {
            listening->createdPath = path;
        }
    }
    if (status == kOk) {
        listening->address = socketAddress(listening->socket.get());
    }
    return status;
}

void removeSocketFile(const ListeningSocket& listening) {
    // Unless another daemon has put its own there since.
    struct stat info {};
    const char* path = listening.createdPath.c_str();
    if (!listening.createdPath.empty() && ::lstat(path, &info) == 0 &&
        info.st_dev == listening.device && info.st_ino == listening.inode) {
        ::unlink(path);
    }
}

}  // namespace velorin::servicemanager

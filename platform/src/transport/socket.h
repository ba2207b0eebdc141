// AF_UNIX stream sockets: connecting, listening and peer credentials.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::transport {

// Longest path that fits in sockaddr_un (with its terminator).
inline constexpr size_t kMaxSocketPathBytes = 107;

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Every socket is made close-on-exec.
status_t connectTo(std::string_view path, UniqueFd* socket);              // blocking socket
status_t listenAt(std::string_view path, int backlog, UniqueFd* socket);  // non-blocking
status_t makeSocketPair(UniqueFd* first, UniqueFd* second);               // blocking sockets
status_t setNonBlocking(int fd, bool nonBlocking);
status_t peerCredentials(int socket, PeerCredentials* credentials);

}  // namespace velorin::transport

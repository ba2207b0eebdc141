// AF_UNIX stream sockets: connecting, listening and peer credentials.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <span>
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

    friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

// Every socket is made close-on-exec. connectTo and makeSocketPair make blocking sockets,
// listenAt a non-blocking one.
[[nodiscard]] status_t connectTo(std::string_view path, UniqueFd* socket);
[[nodiscard]] status_t listenAt(std::string_view path, int backlog, UniqueFd* socket);
[[nodiscard]] status_t makeSocketPair(UniqueFd* first, UniqueFd* second);
// A pair whose `served` end learns from the kernel who wrote each message it reads
// (SO_PASSCRED): the credentials of a socket pair's peer are its creator's, whoever holds the
// other end by now. `handedOut` is the end to give away.
[[nodiscard]] status_t makeServedSocketPair(UniqueFd* served, UniqueFd* handedOut);
[[nodiscard]] status_t setNonBlocking(int fd, bool nonBlocking);
// True when `fd` is a stream socket (SOCK_STREAM), the only kind that tells its reader when the
// peer has ended.
bool isStreamSocket(int fd);
// True when `socket` has bytes to read now; a peek, which takes nothing. Tells a peer that wrote
// from one that only hung up, on a socket where it should do neither.
bool hasDataToRead(int socket);
[[nodiscard]] status_t peerCredentials(int socket, PeerCredentials* credentials);

// The most descriptors the kernel takes in one message (its SCM_MAX_FD).
inline constexpr size_t kMaxDescriptorsPerMessage = 253;

// One sendmsg of `iov` with `descriptors` beside the first byte (SCM_RIGHTS), with MSG_NOSIGNAL
// added to `flags`, retried on EINTR. As sendmsg: the bytes sent, or -1 with errno set (EINVAL
// for more than kMaxDescriptorsPerMessage descriptors).
[[nodiscard]] ssize_t sendWithDescriptors(int socket, std::span<const iovec> iov,
                                          std::span<const int> descriptors, int flags);

}  // namespace velorin::transport

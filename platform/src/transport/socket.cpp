/*
 * Opens AF_UNIX stream sockets by path or as connected pairs, sends bytes with descriptors over
 * them, and answers questions about a socket. Connecting and listening share one path: the name is
 * checked and turned into an address, a close-on-exec socket is made, then it is connected or
 * bound. A new socket stays in a local owner until the last step succeeds, so a failure closes it
 * and leaves the caller's output as it was. No state is kept between calls.
 */
#include "transport/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/errno_status.h"

namespace velorin::transport {

namespace {

// Strictly less, so that the longest path still leaves a byte in sun_path for its terminator.
static_assert(kMaxSocketPathBytes < sizeof(sockaddr_un::sun_path));

// A path of a socket in the file system; no abstract names, no embedded terminators.
status_t makeAddress(std::string_view path, sockaddr_un* address, socklen_t* length) {
    if (path.empty() || path.size() > kMaxSocketPathBytes ||
        path.find('\0') != std::string_view::npos) {
        return kBadValue;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // The terminator comes from the zeroed address, and the length counts it: a path of 10 bytes
    // gives the offset of sun_path plus 11.
    std::memcpy(address->sun_path, path.data(), path.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return kOk;
}

status_t makeSocket(int flags, UniqueFd* socket) {
    *socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    return socket->valid() ? kOk : statusFromErrno(errno);
}

// connect(), retried on EINTR: an AF_UNIX connect that a signal interrupts has not connected.
int connectRetrying(int socket, const sockaddr_un& address, socklen_t length) {
    int result = 0;
    do {
        result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), length);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Whether a socket at `address` is only a leftover: a socket file that nobody listens on. The
// probe does not block, so a listener with a full backlog counts as alive.
bool isStaleSocket(const sockaddr_un& address, socklen_t length) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a link or an ordinary file at the path is not
    // taken for a leftover and listenAt leaves it in place.
    if (::lstat(address.sun_path, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return false;
    }
    UniqueFd probe;
    if (makeSocket(SOCK_NONBLOCK, &probe) != kOk) {
        return false;
    }
    return connectRetrying(probe.get(), address, length) < 0 && errno == ECONNREFUSED;
}

}  // namespace

status_t connectTo(std::string_view path, UniqueFd* socket) {
    sockaddr_un address;
    socklen_t length = 0;
    if (const status_t status = makeAddress(path, &address, &length); status != kOk) {
        return status;
    }
    UniqueFd connection;
    if (const status_t status = makeSocket(0, &connection); status != kOk) {
        return status;
    }
    if (connectRetrying(connection.get(), address, length) < 0) {
        return statusFromErrno(errno);
    }
    *socket = std::move(connection);
    return kOk;
}

// The listener is non-blocking, so an accept with nobody waiting returns at once. A path in use
// gives kAlreadyExists unless the probe finds a socket file that refuses connections; that file is
// removed and the bind tried once more.
status_t listenAt(std::string_view path, int backlog, UniqueFd* socket) {
    sockaddr_un address;
    socklen_t length = 0;
    if (const status_t status = makeAddress(path, &address, &length); status != kOk) {
        return status;
    }
    UniqueFd listener;
    if (const status_t status = makeSocket(SOCK_NONBLOCK, &listener); status != kOk) {
        return status;
    }
    const auto* name = reinterpret_cast<const sockaddr*>(&address);
    if (::bind(listener.get(), name, length) < 0) {
        if (errno != EADDRINUSE) {
            return statusFromErrno(errno);
        }
        if (!isStaleSocket(address, length)) {
            return kAlreadyExists;
        }
        // Nobody listens there: the socket file was left by a process that ended.
        ::unlink(address.sun_path);
        if (::bind(listener.get(), name, length) < 0) {
            return statusFromErrno(errno);
        }
    }
    if (::listen(listener.get(), backlog) < 0) {
        return statusFromErrno(errno);
    }
    *socket = std::move(listener);
    return kOk;
}

// Returns what sendmsg returns, with errno left for the caller. The count may be short; the
// descriptors have then gone with the first byte, so the remainder must be sent without them.
ssize_t sendWithDescriptors(int socket, std::span<const iovec> iov,
                            std::span<const int> descriptors, int flags) {
    if (descriptors.size() > kMaxDescriptorsPerMessage) {
        errno = EINVAL;
        return -1;
    }
    // Aligned as a cmsghdr because the header is written in place through a pointer into these
    // bytes.
    struct alignas(cmsghdr) {
        unsigned char bytes[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)];
    } control;
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(iov.data());
    message.msg_iovlen = iov.size();
    if (!descriptors.empty()) {
        const size_t bytes = descriptors.size_bytes();
        message.msg_control = control.bytes;
        // The space includes the padding after the data, while cmsg_len below leaves it out: three
        // descriptors are 12 bytes, which on 64-bit Linux makes a length of 28 and a space of 32.
        message.msg_controllen = CMSG_SPACE(bytes);
        std::memset(control.bytes, 0, message.msg_controllen);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(bytes);
        std::memcpy(CMSG_DATA(header), descriptors.data(), bytes);
    }
    ssize_t sent = 0;
    do {
        // EINTR means that nothing was sent, so repeating the call duplicates neither bytes nor
        // descriptors. With MSG_NOSIGNAL a vanished peer shows as EPIPE instead of a SIGPIPE.
        sent = ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

status_t makeSocketPair(UniqueFd* first, UniqueFd* second) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
        return statusFromErrno(errno);
    }
    *first = UniqueFd(fds[0]);
    *second = UniqueFd(fds[1]);
    return kOk;
}

status_t makeServedSocketPair(UniqueFd* served, UniqueFd* handedOut) {
    UniqueFd first;
    UniqueFd second;
    if (const status_t status = makeSocketPair(&first, &second); status != kOk) {
        return status;
    }
    // Set before the other end exists anywhere else, so that every message written to it has its
    // writer's credentials attached.
    const int on = 1;
    if (::setsockopt(first.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
        return statusFromErrno(errno);
    }
    *served = std::move(first);
    *handedOut = std::move(second);
    return kOk;
}

status_t setNonBlocking(int fd, bool nonBlocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return kBadValue;
    }
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // The second fcntl is spared when the mode is already right. The flag belongs to the open file
    // description, so duplicates of the descriptor change mode with it.
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) {
        return kBadValue;
    }
    return kOk;
}

bool isStreamSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof(type);
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

bool hasDataToRead(int socket) {
    char byte = 0;
    // Peeking leaves the byte for the next read. An empty socket, the peer's end and an error all
    // give false.
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The kernel recorded these credentials when the connection or pair was made. For a socket pair
// they name the process that created it, not whoever holds the other end now.
status_t peerCredentials(int socket, PeerCredentials* credentials) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) < 0 ||
        length != sizeof(peer)) {
        return kBadValue;
    }
    credentials->pid = peer.pid;
    credentials->uid = peer.uid;
    credentials->gid = peer.gid;
    return kOk;
}

}  // namespace velorin::transport

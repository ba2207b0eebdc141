/*
 * Tells whoever started the process that it is ready, by a datagram to a Unix socket, a newline on
 * an inherited descriptor, or both. Failures are not reported. Each variable is unset after use,
 * so a second call sends nothing and later children do not inherit it.
 */
#include "velorin/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "velorin/unique_fd.h"

namespace velorin {
namespace {

void notifySocket(std::string_view target) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict bound keeps a zero byte after the longest path.
    if (target.empty() || target.size() >= sizeof(address.sun_path) ||
        (target[0] != '/' && target[0] != '@')) {
        return;
    }
    std::memcpy(address.sun_path, target.data(), target.size());
    // '@' stands for the leading zero byte of a Linux abstract name.
    if (target[0] == '@') {
        address.sun_path[0] = '\0';
    }
    // Trailing zeros would count as part of an abstract name, so "@ab" adds exactly 3.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return;
    }
    static constexpr std::string_view kReady = "READY=1";
    ::sendto(socket.get(), kReady.data(), kReady.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&address), length);
}

void notifyDescriptor(std::string_view number) {
    int fd = -1;
    // The whole text must be a number: "7x" stops early and is refused.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
    // 0 to 2 are the standard streams: never a readiness channel.
    if (error != std::errc() || end != number.data() + number.size() || fd <= 2) {
        return;
    }
    // Takes the descriptor over, so it is closed after the newline.
    UniqueFd channel(fd);
    static constexpr char kLineEnd = '\n';
    while (::write(channel.get(), &kLineEnd, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

void notifyReady() {
    if (const char* path = std::getenv(kNotifySocketVariable); path != nullptr) {
        notifySocket(path);
        unsetenv(kNotifySocketVariable);
    }
    if (const char* number = std::getenv(kReadyFdVariable); number != nullptr) {
        notifyDescriptor(number);
        unsetenv(kReadyFdVariable);
    }
}

}  // namespace velorin

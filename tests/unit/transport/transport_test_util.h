// Helpers shared by the transport tests: pipes to pass around (those of the parcel tests), raw
// socket writes for crafted input, and a count of the descriptors the process holds.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "../parcel/parcel_test_util.h"
#include "transport/frame.h"
#include "velorin/unique_fd.h"

namespace velorin::transport::testing {

using velorin::testing::makePipe;
using velorin::testing::Pipe;

// True when a byte written through `writer` comes out of `reader`: both name the same pipe.
inline bool samePipe(int writer, int reader) {
    static uint8_t next = 0;
    const uint8_t sent = ++next;
    uint8_t received = 0;
    pollfd readable{reader, POLLIN, 0};
    return ::write(writer, &sent, 1) == 1 && ::poll(&readable, 1, 0) == 1 &&
           ::read(reader, &received, 1) == 1 && received == sent;
}

inline size_t openDescriptorCount() {
    size_t count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    while (::readdir(directory) != nullptr) {
        ++count;
    }
    ::closedir(directory);
    return count;
}

inline bool isCloseOnExec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

inline bool isNonBlocking(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

inline FrameHeader transactionHeader(uint32_t code, uint32_t payloadBytes = 0,
                                     uint32_t descriptors = 0) {
    FrameHeader header;
    header.kind = static_cast<uint16_t>(FrameKind::kTransaction);
    header.code = code;
    header.payloadSize = payloadBytes;
    header.descriptorCount = descriptors;
    return header;
}

inline std::vector<uint8_t> frameBytes(const FrameHeader& header,
                                       std::span<const uint8_t> payload) {
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

inline std::vector<uint8_t> patternBytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    }
    return bytes;
}

// Writes bytes as they stand, with `descriptors` as SCM_RIGHTS, bypassing the frame checks.
inline void sendRaw(int socket, std::span<const uint8_t> bytes, std::span<const int> descriptors) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    std::vector<uint8_t> control(CMSG_SPACE(descriptors.size_bytes()));
    if (!descriptors.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(descriptors.size_bytes());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        ASSERT_NE(header, nullptr);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(descriptors.size_bytes());
        std::memcpy(CMSG_DATA(header), descriptors.data(), descriptors.size_bytes());
    }
    ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

}  // namespace velorin::transport::testing

/*
 * Plays a service manager from a list of prepared replies, for tests of the proxy that talks to
 * it. The constructor listens on a socket in a new temporary directory and starts a thread; that
 * thread takes one connection at a time, records each complete request and writes the bytes of the
 * next step. A pipe carries the order to stop: finish() writes to it, joins the thread and then
 * reads the recorded requests, which therefore need no lock.
 */
#include "service_manager_script.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "transport/frame_io.h"
#include "transport/socket.h"
#include "wait_limits.h"

namespace velorin::runtime::testing {
namespace {

void writeAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL a proxy that has hung up would raise SIGPIPE and end the whole test
        // process.
        const ssize_t written = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // the proxy went; it finds out for itself
        }
        sent += static_cast<size_t>(written);
    }
}

}  // namespace

std::vector<uint8_t> frameBytes(const Parcel& payload, status_t status, transport::FrameKind kind) {
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(kind);
    header.status = status;
    // Counts the payload alone, not the header in front of it.
    header.payloadSize = static_cast<uint32_t>(payload.dataSize());
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), payload.data().begin(), payload.data().end());
    return bytes;
}

ServiceManagerScript::ServiceManagerScript(std::vector<Step> script) : script_(std::move(script)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velorin-sm-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
        // mkdtemp puts the unique name into the string itself, so the string is the directory's
        // path only after the call succeeds.
        directory_ = pattern;
    }
    socketPath_ = directory_ + "/servicemanager.socket";
    EXPECT_EQ(transport::listenAt(socketPath_, 8, &listener_), kOk);
    int stop[2];
    EXPECT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    stopRead_.reset(stop[0]);
    stopWrite_.reset(stop[1]);
    // Started last, because the thread uses the listener, the path and the pipe set up above.
    thread_ = std::thread([this] { serve(); });
}

ServiceManagerScript::~ServiceManagerScript() {
    finish();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::vector<ServiceManagerScript::Request> ServiceManagerScript::finish() {
    // False once the thread is joined, so the destructor can call this again after a test did.
    if (thread_.joinable()) {
        const char stop = 1;
        EXPECT_EQ(::write(stopWrite_.get(), &stop, 1), 1);
        thread_.join();
    }
    return requests_;
}

bool ServiceManagerScript::awaitInput(int fd) {
    for (;;) {
        pollfd entries[] = {{fd, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, static_cast<int>(kPeerWaitLimit.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // The stop pipe wins over input that is ready at the same time. A hang-up on fd counts as
        // input too: the read that follows finds it.
        return ready > 0 && entries[1].revents == 0;
    }
}

void ServiceManagerScript::serve() {
    size_t next = 0;
    UniqueFd connection;
    transport::FrameReader reader;
    while (next < script_.size()) {
        if (!connection) {
            if (!awaitInput(listener_.get())) {
                break;
            }
            connection.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // The start of a frame cut off on the last connection must not run into the first
            // frame of this one.
            reader = transport::FrameReader();
            continue;
        }
        transport::Frame frame;
        status_t status = reader.next(&frame);
        if (status == kWouldBlock) {
            if (!awaitInput(connection.get())) {
                break;
            }
            status = reader.fill(connection.get(), MSG_DONTWAIT);
            if (status != kOk && status != kWouldBlock) {
                connection.reset();  // the proxy hung up: its next connection follows
            }
            continue;
        }
        if (status != kOk) {
            connection.reset();
            continue;
        }
        requests_.push_back({frame.header.code, std::move(frame.payload)});
        const Step& step = script_[next++];
        // A reply answers the call it follows: it carries that call's number.
        std::vector<uint8_t> bytes = step.bytes;
        // Bytes too short for a header go out unchanged. When a step holds several frames, the
        // first alone gets the number.
        if (bytes.size() >= sizeof(transport::FrameHeader)) {
            std::memcpy(bytes.data() + offsetof(transport::FrameHeader, call), &frame.header.call,
                        sizeof(frame.header.call));
        }
        writeAll(connection.get(), bytes);
        if (step.thenEnd) {
            connection.reset();
        }
    }
    // Whatever came of the script, the service manager ends here.
    listener_.reset();
    ::unlink(socketPath_.c_str());
}

}  // namespace velorin::runtime::testing

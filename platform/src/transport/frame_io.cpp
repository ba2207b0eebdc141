#include "transport/frame_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/allocation.h"
#include "base/errno_status.h"
#include "parcel/parcel_transport.h"
#include "transport/socket.h"

namespace velorin::transport {

namespace {

constexpr size_t kHeaderBytes = sizeof(FrameHeader);

// Free space one read offers: at least a chunk, at most kMaxReadBytes, so that the buffer stays
// near what one read of a busy socket brings.
constexpr size_t kReadChunkBytes = 16u << 10;
constexpr size_t kMaxReadBytes = 256u << 10;
// A reader gives back a buffer larger than this once a smaller one will do.
constexpr size_t kRetainedBufferBytes = 256u << 10;

// Frames that one sendmsg of the writer may carry.
constexpr size_t kMaxIovecsPerSend = 64;

// Room for the descriptors of one frame, and for the writer's credentials where the socket asks
// for them: a read that brings more descriptors finds its control data cut short.
struct alignas(cmsghdr) ControlBuffer {
    unsigned char
        bytes[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerFrame) + CMSG_SPACE(sizeof(ucred))];
};

// The writer's credentials that came with a read, if any did.
std::optional<PeerCredentials> writerOf(msghdr& message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
        }
    }
    return std::nullopt;
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends before it; -1 for none.
int pollTimeout(const Deadline& deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::numeric_limits<int>::max()));
}

std::atomic<void (*)()> gLongWaitHook{nullptr};

status_t waitFor(int socket, short events, const Deadline& deadline) {
    pollfd entry{socket, events, 0};
    void (*longWait)() = gLongWaitHook.load(std::memory_order_acquire);
    for (;;) {
        const int timeout = pollTimeout(deadline);
        // A wait that may outlast kLongWait first waits that long, then runs the hook once.
        const bool first = longWait != nullptr && (timeout < 0 || timeout > kLongWait.count());
        const int ready = ::poll(&entry, 1, first ? static_cast<int>(kLongWait.count()) : timeout);
        if (ready > 0) {
            return kOk;
        }
        if (ready == 0) {
            if (!first) {
                return kTimedOut;
            }
            std::exchange(longWait, nullptr)();
            continue;
        }
        if (errno != EINTR) {
            return statusFromErrno(errno);
        }
    }
}

}  // namespace

void setLongWaitHook(void (*hook)()) {
    gLongWaitHook.store(hook, std::memory_order_release);
}

namespace {

// The header as it goes on the wire: its sizes are those of what travels with it.
status_t wireHeader(const FrameHeader& header, size_t payloadBytes, size_t descriptorCount,
                    FrameHeader* wire) {
    if (payloadBytes > kMaxFramePayloadBytes || descriptorCount > kMaxDescriptorsPerFrame) {
        return kTooLarge;
    }
    *wire = header;
    wire->payloadSize = static_cast<uint32_t>(payloadBytes);
    wire->descriptorCount = static_cast<uint32_t>(descriptorCount);
    const status_t status = validateHeader(*wire);
    return status == kOk || status == kTooLarge ? status : kBadValue;
}

// Makes `space` bytes of free room at the end of `buffer` (its size grows by `space`). A frame
// being assembled (`frameBytes` > 0) gets room for all of it at once, so that it is not copied on
// every growth. The consumed front is dropped when that is cheap or saves a reallocation.
status_t makeRoom(ReadBuffer& buffer, size_t& consumed, size_t space, size_t frameBytes) {
    const size_t buffered = buffer.size() - consumed;
    const size_t wanted =
        std::max(buffered + space, frameBytes > 0 ? frameBytes + kReadChunkBytes : 0);
    if (consumed > 0 && (consumed >= buffered || consumed + wanted > buffer.capacity())) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(consumed));
        consumed = 0;
    }
    return tryAllocate([&] {
        if (consumed == 0 && buffer.capacity() > kRetainedBufferBytes &&
            wanted <= kRetainedBufferBytes) {
            ReadBuffer smaller;
            smaller.reserve(wanted);
            smaller.assign(buffer.begin(), buffer.end());
            buffer.swap(smaller);
        } else if (consumed + wanted > buffer.capacity()) {
            buffer.reserve(consumed + wanted);
        }
        buffer.resize(buffer.size() + space);
    });
}

// Takes the descriptors that a recvmsg brought into `queue`, each owned from the moment it is
// read. kProtocolError, with every one of them closed, when they are more than a frame may carry
// or the queue may hold (`maxQueued`), or when the control data was truncated and `tolerateLoss`
// is false; `*truncated` tells whether it was.
status_t queueDescriptors(msghdr& message, std::deque<UniqueFd>& queue, size_t maxQueued,
                          bool tolerateLoss, bool* truncated) {
    std::array<UniqueFd, kMaxDescriptorsPerFrame> arrived;
    size_t arrivedCount = 0;
    bool overflow = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const unsigned char* data = CMSG_DATA(header);
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
            UniqueFd owned(fd);
            if (arrivedCount < arrived.size()) {
                arrived[arrivedCount++] = std::move(owned);
            } else {
                overflow = true;
            }
        }
    }
    *truncated = (message.msg_flags & MSG_CTRUNC) != 0;
    if ((*truncated && !tolerateLoss) || overflow || queue.size() > maxQueued ||
        arrivedCount > maxQueued - queue.size()) {
        return kProtocolError;
    }
    // Should the queue not grow, the descriptors not yet in it are closed with `arrived`.
    return tryAllocate([&] {
        for (size_t i = 0; i < arrivedCount; ++i) {
            queue.push_back(std::move(arrived[i]));
        }
    });
}

// Copies what a send did not get to (the parts from byte `sent` on) to `*unsent`: kTimedOut, or
// kNoMemory when there is no room for it (the stream is out of step then).
status_t keepUnsent(std::span<const std::span<const uint8_t>> parts, size_t sent,
                    std::vector<uint8_t>* unsent) {
    const status_t status = tryAllocate([&] {
        unsent->clear();
        size_t start = 0;
        for (const std::span<const uint8_t> part : parts) {
            const size_t end = start + part.size();
            if (sent < end) {
                const size_t offset = sent > start ? sent - start : 0;
                unsent->insert(unsent->end(), part.begin() + static_cast<ptrdiff_t>(offset),
                               part.end());
            }
            start = end;
        }
    });
    return status == kOk ? kTimedOut : status;
}

}  // namespace

status_t sendFrame(int socket, const FrameHeader& header, std::span<const uint8_t> payload,
                   std::span<const int> descriptors, Deadline deadline,
                   std::span<const uint8_t> before, SendProgress* progress) {
    FrameHeader wire;
    if (const status_t status = wireHeader(header, payload.size(), descriptors.size(), &wire);
        status != kOk) {
        return status;
    }
    const auto* headerBytes = reinterpret_cast<const uint8_t*>(&wire);
    const std::array<std::span<const uint8_t>, 3> parts{
        before, std::span<const uint8_t>(headerBytes, kHeaderBytes), payload};
    const size_t total = before.size() + kHeaderBytes + payload.size();
    size_t sent = 0;
    if (progress != nullptr) {
        progress->total = total;
        progress->sent = 0;
    }
    while (sent < total) {
        std::array<iovec, 3> iov{};
        size_t count = 0;
        size_t start = 0;  // of the part in the stream of this send
        for (const std::span<const uint8_t> part : parts) {
            const size_t end = start + part.size();
            if (sent < end) {
                const size_t offset = sent > start ? sent - start : 0;
                iov[count++] = {const_cast<uint8_t*>(part.data() + offset), part.size() - offset};
            }
            start = end;
        }
        // Never a blocking send, whatever the socket's mode: a peer that does not read holds
        // the sender no longer than its deadline.
        const ssize_t written =
            sendWithDescriptors(socket, std::span(iov.data(), count),
                                sent == 0 ? descriptors : std::span<const int>(), MSG_DONTWAIT);
        if (written < 0) {
            const status_t status = errno == EAGAIN || errno == EWOULDBLOCK
                                        ? waitFor(socket, POLLOUT, deadline)
                                        : statusFromErrno(errno);
            if (status == kTimedOut && sent > 0 && progress != nullptr &&
                progress->unsent != nullptr) {
                return keepUnsent(parts, sent, progress->unsent);
            }
            if (status != kOk) {
                return status;
            }
            continue;
        }
        sent += static_cast<size_t>(written);
        if (progress != nullptr) {
            progress->sent = sent;
        }
    }
    return kOk;
}

status_t sendRest(int socket, std::vector<uint8_t>* unsent, Deadline deadline) {
    size_t sent = 0;
    status_t status = kOk;
    while (sent < unsent->size()) {
        const ssize_t written = ::send(socket, unsent->data() + sent, unsent->size() - sent,
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written >= 0) {
            sent += static_cast<size_t>(written);
            continue;
        }
        status = errno == EAGAIN || errno == EWOULDBLOCK ? waitFor(socket, POLLOUT, deadline)
                                                         : statusFromErrno(errno);
        if (status != kOk) {
            break;
        }
    }
    unsent->erase(unsent->begin(), unsent->begin() + static_cast<ptrdiff_t>(sent));
    if (unsent->empty()) {
        std::vector<uint8_t>().swap(*unsent);  // a large frame's room goes back
    }
    return status;
}

status_t appendFrame(const FrameHeader& header, std::span<const uint8_t> payload,
                     std::vector<uint8_t>* bytes) {
    FrameHeader wire;
    if (const status_t status = wireHeader(header, payload.size(), 0, &wire); status != kOk) {
        return status;
    }
    const auto* headerBytes = reinterpret_cast<const uint8_t*>(&wire);
    bytes->insert(bytes->end(), headerBytes, headerBytes + kHeaderBytes);
    bytes->insert(bytes->end(), payload.begin(), payload.end());
    return kOk;
}

status_t sendTransaction(int socket, uint32_t code, const Parcel& data, uint32_t flags,
                         Deadline deadline) {
    return sendTransaction(socket, transactionHeader(code, data, flags), data, deadline);
}

status_t sendTransaction(int socket, const FrameHeader& header, const Parcel& data,
                         Deadline deadline, std::span<const uint8_t> before,
                         SendProgress* progress) {
    std::array<int, kMaxDescriptorsPerFrame> descriptors{};
    if (data.descriptorCount() > descriptors.size()) {
        return kTooLarge;
    }
    size_t count = 0;
    for (const UniqueFd& descriptor : ParcelTransport::descriptors(data)) {
        descriptors[count++] = descriptor.get();
    }
    std::vector<uint8_t> storage;
    return sendFrame(socket, header, ParcelTransport::payload(data, &storage),
                     std::span(descriptors.data(), count), deadline, before, progress);
}

status_t FrameReader::checkHeader(const FrameHeader& header) const {
    if (const status_t status = validateHeader(header); status != kOk) {
        return status;
    }
    if (maxFrameBytes_ < kHeaderBytes || header.payloadSize > maxFrameBytes_ - kHeaderBytes) {
        return kTooLarge;
    }
    return kOk;
}

status_t FrameReader::fill(int socket, int flags) {
    size_t space = kReadChunkBytes;
    size_t frameBytes = 0;
    if (bufferedBytes() >= kHeaderBytes) {
        FrameHeader header;
        std::memcpy(&header, buffer_.data() + consumed_, kHeaderBytes);
        if (const status_t status = checkHeader(header); status != kOk) {
            return status;
        }
        frameBytes = kHeaderBytes + header.payloadSize;
        if (frameBytes <= bufferedBytes()) {
            // A whole frame waits for next(); reading on would let the buffer grow without bound.
            return kOk;
        }
        space = std::clamp(frameBytes - bufferedBytes(), kReadChunkBytes, kMaxReadBytes);
    }
    if (const status_t status = makeRoom(buffer_, consumed_, space, frameBytes); status != kOk) {
        return status;
    }

    const size_t start = buffer_.size() - space;
    const size_t bufferedBefore = start - consumed_;
    iovec iov{buffer_.data() + start, space};
    ControlBuffer control;
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    ssize_t received = 0;
    do {
        received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
    } while (received < 0 && errno == EINTR);
    const int error = errno;
    buffer_.resize(start + (received > 0 ? static_cast<size_t>(received) : 0));
    if (received < 0) {
        return statusFromErrno(error);
    }

    // Most reads bring no descriptors; only those that do pay for taking them.
    if (message.msg_controllen > 0 || (message.msg_flags & MSG_CTRUNC) != 0) {
        bool truncated = false;
        if (const status_t status = queueDescriptors(message, descriptors_, maxQueuedDescriptors_,
                                                     tolerateLoss_, &truncated);
            status != kOk) {
            return status;
        }
        if (truncated) {
            lossSeen_ = true;
            lossEnd_ = streamConsumed_ + bufferedBytes();
            descriptorsBeforeLoss_ = descriptors_.size();
        }
    }
    if (takeSenders_ && received > 0) {
        const std::optional<PeerCredentials> writer = writerOf(message);
        if (!writer || (bufferedBefore > 0 && *writer != sender_)) {
            return kProtocolError;
        }
        sender_ = *writer;
    }
    return received == 0 ? kDeadObject : kOk;
}

status_t FrameReader::takeDescriptors(const FrameHeader& header, uint32_t* taken,
                                      uint32_t* lost) const {
    const size_t wanted = header.descriptorCount;
    *taken = header.descriptorCount;
    *lost = 0;
    if (descriptors_.size() >= wanted && (!lossSeen_ || streamConsumed_ >= lossEnd_)) {
        return kOk;
    }
    if (!lossSeen_) {
        // The descriptors came with the frame's first byte, so they are here now or never.
        return kProtocolError;
    }
    size_t available = 0;
    if (streamConsumed_ < lossEnd_) {
        available = std::min(wanted, descriptorsBeforeLoss_);  // later ones belong to later frames
    } else if (!descriptors_.empty()) {
        return kProtocolError;  // some, but not all, of its descriptors: not a loss of ours
    }
    *taken = static_cast<uint32_t>(available);
    *lost = static_cast<uint32_t>(wanted - available);
    return kOk;
}

status_t FrameReader::next(Frame* frame) {
    if (bufferedBytes() < kHeaderBytes) {
        return kWouldBlock;
    }
    FrameHeader header;
    std::memcpy(&header, buffer_.data() + consumed_, kHeaderBytes);
    if (const status_t status = checkHeader(header); status != kOk) {
        return status;
    }
    uint32_t taken = 0;
    uint32_t lost = 0;
    if (const status_t status = takeDescriptors(header, &taken, &lost); status != kOk) {
        return status;
    }
    if (bufferedBytes() - kHeaderBytes < header.payloadSize) {
        return kWouldBlock;
    }
    const uint8_t* payload = buffer_.data() + consumed_ + kHeaderBytes;
    if (const status_t status = tryAllocate([&] {
            frame->payload.assign(payload, payload + header.payloadSize);
            frame->descriptors.clear();
            frame->descriptors.reserve(taken);
        });
        status != kOk) {
        return status;
    }
    for (uint32_t i = 0; i < taken; ++i) {
        frame->descriptors.push_back(std::move(descriptors_.front()));
        descriptors_.pop_front();
    }
    descriptorsBeforeLoss_ -= std::min<size_t>(taken, descriptorsBeforeLoss_);
    frame->header = header;
    frame->descriptorsLost = lost;
    frame->sender = takeSenders_ ? std::optional(sender_) : std::nullopt;
    const size_t frameBytes = kHeaderBytes + header.payloadSize;
    consumed_ += frameBytes;
    streamConsumed_ += frameBytes;
    if (bufferedBytes() == 0 && buffer_.capacity() > kRetainedBufferBytes) {
        // A large request is served: its room goes back rather than staying with an idle caller.
        ReadBuffer().swap(buffer_);
        consumed_ = 0;
    }
    return kOk;
}

status_t FrameReader::receiveFrame(int socket, Frame* frame, Deadline deadline) {
    for (;;) {
        status_t status = next(frame);
        if (status != kWouldBlock) {
            return status;
        }
        // Waits in poll rather than in a blocking recvmsg: a reader asleep in recvmsg is also
        // woken whenever the peer reads what this side sent (the kernel signals write space on
        // the same wait queue), two needless context switches per round trip. poll wakes for
        // input only.
        status = waitFor(socket, POLLIN, deadline);
        if (status == kOk) {
            status = fill(socket, MSG_DONTWAIT);
        }
        if (status != kOk && status != kWouldBlock) {
            return status;
        }
    }
}

status_t FrameWriter::enqueue(const FrameHeader& header, std::span<const uint8_t> payload,
                              std::vector<UniqueFd> descriptors, size_t maxQueuedBytes) {
    FrameHeader wire;
    if (const status_t status = wireHeader(header, payload.size(), descriptors.size(), &wire);
        status != kOk) {
        return status;
    }
    if (std::any_of(descriptors.begin(), descriptors.end(),
                    [](const UniqueFd& fd) { return !fd.valid(); })) {
        return kBadValue;
    }
    const size_t bytes = kHeaderBytes + payload.size();
    if (bytes > maxQueuedBytes || queuedBytes_ > maxQueuedBytes - bytes) {
        return kLimitExceeded;
    }
    if (const status_t status = tryAllocate([&] {
            Pending pending;
            pending.bytes.reserve(bytes);
            const auto* headerBytes = reinterpret_cast<const uint8_t*>(&wire);
            pending.bytes.insert(pending.bytes.end(), headerBytes, headerBytes + kHeaderBytes);
            pending.bytes.insert(pending.bytes.end(), payload.begin(), payload.end());
            pending.descriptors = std::move(descriptors);
            if (head_ > 0 && head_ * 2 >= queue_.size()) {
                // Drop the sent front, so that a writer that is never quite empty does not grow.
                queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(head_));
                descriptorsSentThrough_ -= std::min(descriptorsSentThrough_, head_);
                head_ = 0;
            }
            queue_.push_back(std::move(pending));
        });
        status != kOk) {
        return status;
    }
    queuedBytes_ += bytes;
    return kOk;
}

status_t FrameWriter::flush(int socket) {
    while (!empty()) {
        // The front frame and those after it, in one sendmsg with all of their descriptors that
        // have not gone yet, up to what one frame may carry: the descriptors reach the reader
        // with the first byte, before (never after) the frames that own them.
        std::array<iovec, kMaxIovecsPerSend> iov{};
        std::array<int, kMaxDescriptorsPerFrame> descriptors{};
        size_t descriptorCount = 0;
        size_t count = 0;
        const bool descriptorsAhead = descriptorsSentThrough_ > head_;
        size_t sentThrough = descriptorsSentThrough_;
        for (size_t next = head_; next < queue_.size() && count < iov.size(); ++next) {
            Pending& pending = queue_[next];
            if (!pending.descriptors.empty() &&
                (descriptorsAhead ||
                 pending.descriptors.size() > descriptors.size() - descriptorCount)) {
                break;
            }
            for (const UniqueFd& descriptor : pending.descriptors) {
                descriptors[descriptorCount++] = descriptor.get();
            }
            if (!pending.descriptors.empty()) {
                sentThrough = next + 1;
            }
            iov[count++] = {pending.bytes.data() + pending.sent,
                            pending.bytes.size() - pending.sent};
        }
        const ssize_t written =
            sendWithDescriptors(socket, std::span(iov.data(), count),
                                std::span(descriptors.data(), descriptorCount), MSG_DONTWAIT);
        if (written < 0) {
            return statusFromErrno(errno);
        }
        // The kernel holds its own references to every descriptor sent, even those of frames
        // whose bytes have yet to follow.
        for (size_t i = 0; i < count; ++i) {
            queue_[head_ + i].descriptors.clear();
        }
        descriptorsSentThrough_ = sentThrough;
        auto remaining = static_cast<size_t>(written);
        queuedBytes_ -= remaining;
        while (remaining > 0) {
            Pending& pending = queue_[head_];
            const size_t taken = std::min(remaining, pending.bytes.size() - pending.sent);
            pending.sent += taken;
            remaining -= taken;
            if (pending.sent == pending.bytes.size()) {
                pending = Pending{};
                ++head_;
            }
        }
    }
    queue_.clear();  // keeps its room for the next frame
    head_ = 0;
    descriptorsSentThrough_ = 0;
    return kOk;
}

size_t FrameWriter::heldDescriptors() const {
    size_t held = 0;
    for (size_t next = head_; next < queue_.size(); ++next) {
        held += queue_[next].descriptors.size();
    }
    return held;
}

}  // namespace velorin::transport

// Reading and writing frames on a socket, with the descriptors that travel beside them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "transport/frame.h"
#include "transport/socket.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::transport {

// When a wait gives up: a point of the steady clock, or never (nullopt).
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// How long a wait on a peer (to send, or for a frame) lasts before the long-wait hook runs. A peer
// that answers at once costs no more than the one poll; a few milliseconds are well below what a
// person notices, and above a busy machine's usual round trip.
inline constexpr std::chrono::milliseconds kLongWait{5};
// Sets the function that runs, on the waiting thread, once in each wait on a peer that lasts past
// kLongWait (and may last longer still): the runtime writes out the console there, so that what a
// program printed before a slow call stands written while it waits, and a quick call costs no
// write. Process-wide; null for none. It must not wait on the peer it is called for.
void setLongWaitHook(void (*hook)());

// How far a send came: of `total` bytes (those that went before the frame, its header and its
// payload), the first `sent` are on the stream. A send that ends part-way by its deadline copies
// the rest to `*unsent`, when given, for a later writer to send first (sendRest), so that the
// stream stays in step and only that frame's caller meets the deadline.
struct SendProgress {
    size_t sent = 0;
    size_t total = 0;
    std::vector<uint8_t>* unsent = nullptr;
};

// Sends one whole frame, never blocking in sendmsg (MSG_DONTWAIT, whatever the socket's mode) and
// waiting in poll, no longer than `deadline`, whenever the socket takes no more: one sendmsg
// for header and payload in the usual case, the descriptors with the first byte, MSG_NOSIGNAL.
// The header's sizes are those of `payload` and `descriptors` (here and in FrameWriter::enqueue).
// kDeadObject when the peer is gone; kTimedOut when the socket takes no more by `deadline`, which
// may leave part of the frame sent (the stream is then out of step and must be ended).
// `before`: whole frames without descriptors (made with appendFrame) that go first, in the same
// sendmsg, so that a call and what must precede it cost one system call. `progress`, when given,
// says how much went: on kTimedOut, the rest may be sent later to keep the stream in step.
[[nodiscard]] status_t sendFrame(int socket, const FrameHeader& header,
                                 std::span<const uint8_t> payload, std::span<const int> descriptors,
                                 Deadline deadline = std::nullopt,
                                 std::span<const uint8_t> before = {},
                                 SendProgress* progress = nullptr);
// Sends what a send left unsent (SendProgress::unsent: bytes only, its descriptors went with its
// first byte), waiting as sendFrame does; what went is taken off the front of `*unsent`.
// kTimedOut when some is left by `deadline`.
[[nodiscard]] status_t sendRest(int socket, std::vector<uint8_t>* unsent, Deadline deadline);

// Appends a frame without descriptors, header and payload, to `bytes`: kTooLarge or kBadValue for
// one that is not a valid frame.
[[nodiscard]] status_t appendFrame(const FrameHeader& header, std::span<const uint8_t> payload,
                                   std::vector<uint8_t>* bytes);

// Sends `data`, descriptors and all, as one transaction frame (sendFrame).
[[nodiscard]] status_t sendTransaction(int socket, uint32_t code, const Parcel& data,
                                       uint32_t flags = 0, Deadline deadline = std::nullopt);
// The same with a header of the caller's (transactionHeader with its call number and handle), and
// frames to go before it (sendFrame).
[[nodiscard]] status_t sendTransaction(int socket, const FrameHeader& header, const Parcel& data,
                                       Deadline deadline = std::nullopt,
                                       std::span<const uint8_t> before = {},
                                       SendProgress* progress = nullptr);

// Hands out memory without zeroing it: a read buffer grows by room that the kernel then fills,
// and zeroing that room on every read cost more than the read's own copy.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}  // NOLINT

    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};
using ReadBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// Assembles frames from a socket. It reads greedily; descriptors queue in arrival order and each
// frame takes as many as its header declares (a frame's descriptors arrive with its first byte,
// so they are always there by the time its header is complete). Every descriptor is owned from
// the recvmsg that brings it; MSG_CTRUNC is a protocol error unless the reader tolerates it
// (below). A buffer grown for a large frame is given back once the frame is taken and nothing
// follows it, so that an idle connection holds little memory. Works on blocking sockets
// (receiveFrame) and non-blocking ones (fill and next).
class FrameReader {
  public:
    // Descriptors waiting for their frame beyond this are a protocol error.
    static constexpr size_t kMaxQueuedDescriptors = 2 * kMaxDescriptorsPerFrame;

    // One recvmsg. kOk when bytes came, kWouldBlock when none were there, kDeadObject at the
    // peer's end, kProtocolError on truncated descriptors, kNoMemory when the buffer can't grow.
    // `flags` adds recvmsg flags: MSG_DONTWAIT reads a blocking socket without waiting, which
    // spares an event loop two fcntl calls per connection.
    [[nodiscard]] status_t fill(int socket, int flags = 0);

    // Takes the next complete frame. Returns kOk with a frame, kWouldBlock when the frame is not
    // complete yet, or the error that makes the stream unusable (a bad header, missing
    // descriptors); after an error the connection should be closed.
    [[nodiscard]] status_t next(Frame* frame);

    // Waits until one whole frame is there; the socket may be blocking or not. kTimedOut when
    // none is whole by `deadline`: what came of it so far stays buffered for the next call.
    [[nodiscard]] status_t receiveFrame(int socket, Frame* frame, Deadline deadline = std::nullopt);

    size_t bufferedBytes() const { return buffer_.size() - consumed_; }
    // Descriptors waiting for their frames.
    size_t queuedDescriptors() const { return descriptors_.size(); }
    // The room the reader holds, read or not.
    size_t bufferCapacity() const { return buffer_.capacity(); }

    // Refuses frames larger than `bytes`, header included, with kTooLarge as soon as their header
    // is in, before room is made for them. The transport's own limits hold in any case.
    void limitFrameBytes(size_t bytes) { maxFrameBytes_ = bytes; }
    // Lowers the descriptors that may wait for their frames below kMaxQueuedDescriptors, for a
    // reader whose frames carry fewer: more are a protocol error.
    void limitQueuedDescriptors(size_t count) {
        maxQueuedDescriptors_ = std::min(count, kMaxQueuedDescriptors);
    }

    // Takes a read whose descriptors were cut short (MSG_CTRUNC: this process is out of
    // descriptors) as this side's shortage rather than the peer's error: the frames that began in
    // or before that read take the descriptors that did arrive, in order, and the rest come
    // without theirs (Frame::descriptorsLost). A frame that finds none waiting after such a read
    // owned some of the lost ones too: descriptors of a later write would be waiting already.
    void tolerateLostDescriptors() { tolerateLoss_ = true; }

    // Gives each frame its sender (Frame::sender): the credentials that the kernel attaches to
    // each read of a socket with SO_PASSCRED (makeServedSocketPair). The kernel never gives one
    // read the bytes of two writers; a frame begun by one writer and continued by another is a
    // protocol error, as is a read without credentials.
    void takeSenders() { takeSenders_ = true; }

  private:
    // validateHeader, then the limit above.
    status_t checkHeader(const FrameHeader& header) const;

    // How many of a frame's descriptors it takes from the queue, and how many it lost.
    status_t takeDescriptors(const FrameHeader& header, uint32_t* taken, uint32_t* lost) const;

    ReadBuffer buffer_;
    size_t consumed_ = 0;
    std::deque<UniqueFd> descriptors_;
    size_t maxFrameBytes_ = sizeof(FrameHeader) + kMaxFramePayloadBytes;
    size_t maxQueuedDescriptors_ = kMaxQueuedDescriptors;

    bool takeSenders_ = false;
    // The writer of the bytes buffered and not consumed, which are part of one frame at most
    // when a read brings another writer's.
    PeerCredentials sender_;

    bool tolerateLoss_ = false;
    bool lossSeen_ = false;
    // Stream offsets: of the first byte not consumed, and of the end of the last truncated read.
    uint64_t streamConsumed_ = 0;
    uint64_t lossEnd_ = 0;
    // Queued descriptors that came in or before the last truncated read.
    size_t descriptorsBeforeLoss_ = 0;
};

// Queues frames and writes what the socket takes without waiting (MSG_DONTWAIT), so the socket
// may be blocking or not.
class FrameWriter {
  public:
    // Adds a frame; kLimitExceeded when the queue would pass `maxQueuedBytes`.
    [[nodiscard]] status_t enqueue(const FrameHeader& header, std::span<const uint8_t> payload,
                                   std::vector<UniqueFd> descriptors, size_t maxQueuedBytes);
    // Writes as much as the socket takes: kOk when the queue is empty, kWouldBlock when some
    // remains, kDeadObject when the peer is gone.
    [[nodiscard]] status_t flush(int socket);
    size_t queuedBytes() const { return queuedBytes_; }
    bool empty() const { return head_ == queue_.size(); }
    // Whether part of a frame has gone and the rest not: nothing else may be written meanwhile.
    bool midFrame() const { return !empty() && queue_[head_].sent > 0; }
    // Frames not yet written whole, and the descriptors of those that have not sent theirs.
    size_t queuedFrames() const { return queue_.size() - head_; }
    size_t heldDescriptors() const;

  private:
    struct Pending {
        std::vector<uint8_t> bytes;  // header and payload
        std::vector<UniqueFd> descriptors;
        size_t sent = 0;
    };
    // The frames from head_ on wait to be sent. A writer that never queued anything holds no
    // memory (a deque would hold more than half a kilobyte: per registration, that was most of
    // the service manager's memory), and one that sends a frame at a time reuses its room.
    std::vector<Pending> queue_;
    size_t head_ = 0;
    // The frames before this index have sent their descriptors. While some of them are not all
    // written, no sendmsg brings more: a reader holds the descriptors of at most two sendmsgs
    // ahead of their frames (FrameReader::kMaxQueuedDescriptors).
    size_t descriptorsSentThrough_ = 0;
    size_t queuedBytes_ = 0;
};

}  // namespace velorin::transport

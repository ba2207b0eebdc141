// CallChannel: the calling side of one connection, shared by every thread that calls through it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "protocol/service_manager_protocol.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// Calls one connection may have in flight at once, those that gave up waiting included (their
// replies are still to come). Past it a call fails with kLimitExceeded rather than queue without
// end behind a peer that does not answer.
inline constexpr size_t kMaxCallsInFlightPerConnection = 1024;

// Many threads call over one connection at once. Each call takes a number that no other call in
// flight on the connection has, and the reply that carries it answers that call alone. Whichever
// waiting caller finds nobody reading reads for all of them (the reading turn), so that a lone
// caller reads its own reply without a hand-off to another thread; the others wait until their
// reply is in or the turn is free. A call past its time limit ends alone: its number stays
// reserved until its late reply comes, which is then dropped, and the connection and every other
// call on it go on. The connection is dead for good once it ends or its peer breaks the protocol
// (a reply to no call in flight, a frame of a kind a caller never gets, a bad header).
class CallChannel {
  public:
    explicit CallChannel(UniqueFd connection);
    ~CallChannel();
    CallChannel(const CallChannel&) = delete;
    CallChannel& operator=(const CallChannel&) = delete;

    // A call on `handle` in two steps: start() sends it (after the releases queued, and after a
    // claim of `ticket` for `handle` when there is one: all in one sendmsg) and gives the numbers
    // to await(), which waits for one reply by `deadline`. Transport statuses: kDeadObject,
    // kTimedOut, kLimitExceeded (too many calls in flight), kTooLarge.
    struct Started {
        uint64_t claim = 0;  // the claim's number, when one went
        uint64_t call = 0;   // 0 for a one-way call
    };
    status_t start(uint64_t handle, uint32_t code, const Parcel& data, uint32_t flags,
                   const transport::Deadline& deadline, const protocol::Ticket* ticket,
                   Started* started);
    // The reply to call `number` (its status, the data in `reply` when given), by `deadline`.
    status_t await(uint64_t number, const transport::Deadline& deadline, Parcel* reply);

    // This side lets go of `count` of the times it was given `handle`: the release goes before
    // the next call, or with sendReleases() (a connection that ends releases everything anyway).
    void queueRelease(uint64_t handle, uint32_t count);
    // Sends the releases queued, if any, now.
    status_t sendReleases(const transport::Deadline& deadline);

    // References that call through this channel, for the table of peers to tell an idle one.
    void addReference() { ++references_; }
    void dropReference() { --references_; }
    size_t references() const { return references_; }

    bool dead() const;
    // Also notices a peer that has gone without a call to tell.
    bool isAlive() const;
    // The descriptor stays open until the channel goes, so that it never names a descriptor that
    // another thread may have reused; a dead connection is shut down.
    int fd() const { return connection_.get(); }

  private:
    // The turn to write on the stream, waited for no longer than `deadline`: false when it did
    // not come by then.
    bool enterWrite(const transport::Deadline& deadline);
    void leaveWrite();
    // Appends the queued releases, as frames, to `bytes`, and forgets them.
    status_t takeReleases(std::vector<uint8_t>* bytes);
    struct Pending {
        bool answered = false;
        bool abandoned = false;  // its caller gave up: the reply is dropped when it comes
        transport::Frame reply;
    };

    // kWouldBlock when the turn to write did not come by `deadline` (nothing was sent).
    status_t send(uint64_t claim, const protocol::Ticket* ticket, uint64_t call, uint64_t handle,
                  uint32_t code, const Parcel& data, uint32_t flags,
                  const transport::Deadline& deadline);
    // One frame from the connection, taken by the holder of the reading turn, and what it means
    // for the calls in flight. Called with `lock` held; unlocks it while it reads.
    void readTurn(std::unique_lock<std::mutex>& lock, const transport::Deadline& deadline,
                  status_t* readStatus);
    void markDeadLocked();

    const UniqueFd connection_;

    // One frame at a time goes on the stream; a sender waits for its turn no longer than its
    // deadline. (A condition variable rather than a timed mutex, whose timed lock ThreadSanitizer
    // cannot follow.)
    std::mutex writeMutex_;
    std::condition_variable writeFree_;
    bool writing_ = false;
    // Releases waiting to go with the next call, by handle (guarded by writeMutex_).
    std::unordered_map<uint64_t, uint64_t> releases_;
    std::atomic<size_t> references_{0};

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a reply landed, the reading turn came free, or the end
    std::unordered_map<uint64_t, Pending> pending_;
    uint64_t lastCall_ = 0;
    bool reading_ = false;
    bool dead_ = false;
    transport::FrameReader reader_;  // only the holder of the reading turn touches it
};

}  // namespace velorin::runtime

// CallChannel: the calling side of one connection, shared by every thread that calls through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fork_child.h"
#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "runtime/import_table.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "velorin/parcel.h"
#include "velorin/service.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// Calls one connection may have in flight at once, those that gave up waiting included (their
// replies are still to come). Past it a call fails with kLimitExceeded rather than queue without
// end behind a peer that does not answer.
inline constexpr size_t kMaxCallsInFlightPerConnection = kMaxCallsInFlight;
// Bytes of releases that the service loop may have waiting for a peer to read them.
inline constexpr size_t kMaxQueuedLoopBytes = 16u << 20;
// How long the next call waits for the answer to a liveness probe (kLivenessProbeCode) once a
// call met its time limit with nothing heard from the peer since it went. A process whose runtime
// answers takes microseconds; one that answers nothing (stopped, or its loop stuck) makes every
// later call fail at once (kTimedOut) until it is heard from again, so that a run of calls to it,
// such as a listing of its names, costs about one time limit rather than one each.
inline constexpr std::chrono::milliseconds kProbeGrace{100};
// Probes one connection may have unanswered; past it, none is sent until one is answered.
inline constexpr size_t kMaxProbesInFlight = 8;

// Many threads call over one connection at once. Each call takes a number that no other call in
// flight on the connection has, and the reply that carries it answers that call alone. Whichever
// waiting caller finds nobody reading reads for all of them (the reading turn), so that a lone
// caller reads its own reply without a hand-off to another thread; the others wait until their
// reply is in or the turn is free. A call past its time limit ends alone: its number stays
// reserved until its late reply comes, which is then dropped, and the connection and every other
// call on it go on. The connection is dead for good once it ends or its peer breaks the protocol
// (a reply to no call in flight, a frame of a kind a caller never gets, a bad header).
//
// Once this process passes objects of its own over the connection, the peer calls them over it
// too: the channel is then served (serve()), the loop reads it (pump), hands the calls to their
// objects and each reply to its caller, and writes its replies without waiting (queueFrame,
// flushQueued) between the callers' frames (the write turn). A caller on the loop's own thread
// reads for itself (the reading turn), and hands the loop what is not its reply, in the order of
// the stream.
//
// Locking (the runtime's whole order is in docs/architecture.md): `mutex_` guards the calls in
// flight, the reading turn, the probe and the end; `writeMutex_` the write turn, the releases
// waiting and the rest of a frame cut short. `writeMutex_` is taken under `mutex_` only to end
// the connection, and nothing takes `mutex_` while holding `writeMutex_`. The server's callbacks
// (received, wake, awaitsReply) are called under `mutex_` and may only hand the news on. The
// reader is used by the holder of the reading turn alone, the loop's queue by the loop's thread.
// The import table has its own leaf lock.
class CallChannel : public ParcelSource, public std::enable_shared_from_this<CallChannel> {
  public:
    // The side that serves this process's objects on the connection.
    class Server {
      public:
        virtual ~Server() = default;
        // A frame that is not a reply (a call, a release), in the order of the stream; called by
        // whichever thread holds the reading turn.
        virtual void received(transport::Frame frame) = 0;
        // Something for the loop: a turn it waited for came free, releases wait to go, the last
        // reference went, or the connection ended. Called with the channel's lock held: it may
        // only hand the news on.
        virtual void wake() = 0;
        // A caller waits for a reply, which the loop reads (also while its handlers are busy).
        // Called with the channel's lock held.
        virtual void awaitsReply() = 0;
        // Whether this thread runs the loop.
        virtual bool onLoopThread() const = 0;
    };

    // How the channel reads its frames.
    enum class Reading {
        kPlain,
        kTakeSenders,  // each frame names its writer (a socket made by makeServedSocketPair)
        // A frame whose descriptors this process could not take (it is out of them) comes without
        // them rather than end the connection: a registration channel's offers.
        kTolerateLostDescriptors,
    };
    explicit CallChannel(UniqueFd connection, Reading reading = Reading::kPlain);
    ~CallChannel() override;
    CallChannel(const CallChannel&) = delete;
    CallChannel& operator=(const CallChannel&) = delete;

    using Clock = std::chrono::steady_clock;
    // What an asynchronous call runs, once: with its reply (the reply's status, the frame), or
    // with kTimedOut at its limit, kCancelled, or the status the connection ended with (and no
    // frame). It runs on whichever thread settled the call (the reader of its reply, the one that
    // cancelled it, the loop at its limit), outside every lock of the channel, and must only hand
    // the result on.
    using Completion = std::function<void(status_t status, transport::Frame reply)>;
    struct Async {
        Completion onCall;
        Completion onClaim;            // the claim's, when a ticket goes before the call
        transport::Deadline deadline;  // when the call gives up; none: never
    };

    // A call on `handle` in two steps: start() sends it (after the releases queued, and after a
    // claim of `ticket` for `handle` when there is one: all in one sendmsg) and gives the numbers
    // to await(), which waits for one reply by `deadline`. Transport statuses: kDeadObject,
    // kTimedOut, kLimitExceeded (too many calls in flight), kTooLarge. With `async`, nobody
    // awaits: its completions run when the replies come, and a failure returned here means they
    // never will.
    struct Started {
        uint64_t claim = 0;  // the claim's number, when one went
        uint64_t call = 0;   // 0 for a one-way call
        // For an asynchronous call: the time for which the caller arms a timer that calls
        // expireAsync(), when none is armed for that time or sooner.
        std::optional<Clock::time_point> armTimerAt;
    };
    status_t start(uint64_t handle, uint32_t code, const Parcel& data, uint32_t flags,
                   const transport::Deadline& deadline, const protocol::Ticket* ticket,
                   Started* started, Async* async = nullptr);
    // The reply to call `number` (its status, the data in `reply` when given), by `deadline`.
    status_t await(uint64_t number, const transport::Deadline& deadline, Parcel* reply);
    // The timer armed for `armedFor` fired: settles the asynchronous calls whose limits have
    // passed, with kTimedOut (their numbers stay reserved until their late replies come). Returns
    // the time for which the caller arms the next timer, when one is needed and none is armed for
    // it or sooner.
    std::optional<Clock::time_point> expireAsync(Clock::time_point armedFor);
    // Cancels asynchronous call `number`: true when it was in flight (its completion has run
    // with kCancelled when this returns), false when it has been settled already.
    bool cancelAsync(uint64_t number);

    // This side lets go of `count` of the times it was given `handle`: the release goes before
    // the next call, or with sendReleases() (a connection that ends releases everything anyway).
    void queueRelease(uint64_t handle, uint64_t count);
    // Sends the releases queued, if any, now.
    status_t sendReleases(const transport::Deadline& deadline);

    // The receiver of a parcel lets go of what it was passed and did not take.
    void release(uint64_t handle, uint32_t count) override { queueRelease(handle, count); }

    // The references to the objects the peer passed over this connection, one per handle.
    ImportTable& imports() { return imports_; }

    // Who the process at the other end is, when the connection's maker is not (a connection the
    // service manager made): its calls to this process's objects come from it.
    void setPeer(const CallerInfo& peer) {
        std::lock_guard lock(mutex_);
        peer_ = peer;
    }
    std::optional<CallerInfo> peer() const {
        std::lock_guard lock(mutex_);
        return peer_;
    }

    // References that call through this channel, for the table of peers to tell an idle one.
    void addReference() { ++references_; }
    void dropReference();
    size_t references() const { return references_; }

    // Serves the connection with `server` from now on; the first server stays. Returns the one
    // that serves it.
    std::shared_ptr<Server> serve(const std::shared_ptr<Server>& server);
    std::shared_ptr<Server> server() const;
    // Stops serving with `server`, when it serves: frames that are not replies end the
    // connection again.
    void unserve(const std::shared_ptr<Server>& server);
    bool served() const;

    // The loop's side, on its thread only. pump() reads what the connection holds without
    // waiting, when no caller is reading: replies go to their calls, the rest to the server.
    // kWouldBlock when a caller holds the reading turn (wake() follows when it leaves it);
    // kDeadObject or another error once the connection is dead.
    status_t pump();
    // Whether frames wait in the buffer, read by a caller who has left: the socket will not tell.
    bool holdsUnread() const;
    // Whether callers wait for replies.
    bool awaited() const;
    // Queues a frame (a reply) to go without waiting; kLimitExceeded past `maxQueuedBytes`.
    status_t queueFrame(const transport::FrameHeader& header, std::span<const uint8_t> payload,
                        std::vector<UniqueFd> descriptors, size_t maxQueuedBytes);
    enum class Flush {
        kDone,        // nothing is left to write
        kSocketFull,  // the rest waits until the socket takes more
        kTurnBusy,    // a caller is writing: wake() follows when it leaves
        kFailed,      // the connection is dead
    };
    // Writes what queueFrame queued, and the releases waiting, as far as the socket takes.
    Flush flushQueued();
    bool queueEmpty() const { return loopQueue_.empty(); }
    size_t queuedBytes() const { return loopQueue_.queuedBytes(); }
    // Ends the connection: the served side is done with it.
    void end();

    bool dead() const;
    // Also notices a peer that has gone without a call to tell.
    bool isAlive() const;
    // The descriptor stays open until the channel goes, so that it never names a descriptor that
    // another thread may have reused; a dead connection is shut down.
    int fd() const { return connection_.get(); }

  private:
    // The turn to write on the stream, waited for no longer than `deadline`: kWouldBlock when it
    // did not come by then, kDeadObject once the connection has ended. With the turn comes the
    // duty to send first what a caller before left unsent (unsent_): kTimedOut when that is not
    // all out by `deadline`, and the turn is given back.
    status_t enterWrite(const transport::Deadline& deadline);
    void leaveWrite();
    // A reply to no call (number 0) that the peer sent before it hung up: its refusal, whose
    // status the calls in flight meet rather than a bare end. Reads only what is there.
    status_t takeEndNotice();
    // Appends the queued releases, as frames, to `bytes`, and forgets them; `taken`, when given,
    // receives them, to be given back (restoreReleases) when none of `bytes` went.
    status_t takeReleases(std::vector<uint8_t>* bytes,
                          std::unordered_map<uint64_t, uint64_t>* taken = nullptr);
    void restoreReleases(const std::unordered_map<uint64_t, uint64_t>& taken);
    struct Pending {
        bool answered = false;
        bool abandoned = false;  // its caller gave up: the reply is dropped when it comes
        bool probe = false;      // a liveness probe, which no caller waits for
        Clock::time_point sentAt;
        transport::Frame reply;
        // An asynchronous call's, until it is settled, and its limit (in asyncDeadlines_).
        Completion completion;
        transport::Deadline deadline;
    };
    static Pending pendingCall(Clock::time_point sentAt) {
        Pending call;
        call.sentAt = sentAt;
        return call;
    }
    // Settles asynchronous call `call` (numbered `number`): its completion goes to settled_, to
    // run once the lock is let go (runSettled).
    void settleLocked(uint64_t number, Pending& call, status_t status, transport::Frame reply);
    // Runs the completions settled; called by every entry that may settle calls, once it holds
    // no lock of the channel.
    void runSettled();
    struct RunSettledOnExit {
        CallChannel& channel;
        ~RunSettledOnExit() { channel.runSettled(); }
    };
    // A call that gave up on its reply: when nothing was heard from the peer since it went, the
    // peer is suspect until it answers a probe (or anything else).
    void abandonLocked(std::unique_lock<std::mutex>& lock, Pending& call);
    // Sends a liveness probe by `deadline` (now: only if the stream is free); unlocks meanwhile.
    void sendProbeLocked(std::unique_lock<std::mutex>& lock, const transport::Deadline& deadline);
    // Whether the peer answers (kOk) or not (kTimedOut), for a call that starts while it is
    // suspect: sends a probe when none is out, and waits for its answer within kProbeGrace and
    // `deadline`; a peer that does not answer in time is unresponsive until it is heard from.
    status_t checkResponsiveLocked(std::unique_lock<std::mutex>& lock,
                                   const transport::Deadline& deadline);

    // An asynchronous call's frames, which never wait: sent at once when the stream is free and
    // the socket takes them; what is left of them, or all of them, goes with the loop's writes
    // (unsent_, later_). kDeadObject once the connection has ended; kNoMemory when the call's
    // descriptors cannot be kept for later.
    status_t sendAsync(uint64_t claim, const protocol::Ticket* ticket, uint64_t call,
                       uint64_t handle, uint32_t code, const Parcel& data, uint32_t flags,
                       int32_t timeLeft);
    // The header of call `call` on `handle` (`timeLeft`: its caller's, timeLeftOnWire in
    // runtime/call_deadline.h), and of the claim of `ticket` before it.
    static transport::FrameHeader callHeader(uint64_t call, uint64_t handle, uint32_t code,
                                             const Parcel& data, uint32_t flags, int32_t timeLeft);
    static transport::FrameHeader claimHeader(uint64_t claim, uint64_t handle);
    // kWouldBlock when the turn to write did not come by `deadline` (nothing was sent).
    status_t send(uint64_t claim, const protocol::Ticket* ticket, uint64_t call, uint64_t handle,
                  uint32_t code, const Parcel& data, uint32_t flags,
                  const transport::Deadline& deadline, int32_t timeLeft = 0);
    // One frame from the connection, taken by the holder of the reading turn, and what it means
    // for the calls in flight. Called with `lock` held; unlocks it while it reads.
    void readTurn(std::unique_lock<std::mutex>& lock, const transport::Deadline& deadline,
                  status_t* readStatus);
    // Hands a frame read by the holder of the reading turn to its call or to the server: false
    // when it answers nothing and nothing serves it (the peer is out of step).
    bool dispatchLocked(transport::Frame& frame);
    // Tells the server that the loop has something to do, when one serves the connection.
    void wakeLocked();
    // Whether a caller reads its reply itself, or waits for the loop to.
    bool readsOwnReplyLocked() const;
    void markDeadLocked(status_t endStatus = kDeadObject);

    // A forked child's copy names an ended stream (ProcessFd): the parent's calls are not its.
    const base::ProcessFd connection_;
    // The process the channel is of: in a child of fork() it is dead, and no lock of it is taken
    // (a thread of the parent may have held one).
    const uint64_t forkGeneration_ = base::forkGeneration();
    bool inherited() const { return base::forkGeneration() != forkGeneration_; }

    // One frame at a time goes on the stream; a sender waits for its turn no longer than its
    // deadline. (A condition variable rather than a timed mutex, whose timed lock ThreadSanitizer
    // cannot follow.)
    std::mutex writeMutex_;
    std::condition_variable writeFree_;
    bool writing_ = false;
    // Releases waiting to go with the next call, by handle (guarded by writeMutex_).
    std::unordered_map<uint64_t, uint64_t> releases_;
    bool loopWriting_ = false;     // the loop holds the write turn, part of a frame sent
    bool loopWantsWrite_ = false;  // the loop waits for the write turn
    bool writeEnded_ = false;      // the connection ended: nobody gets the turn any more
    // The rest of a caller's frame that its deadline cut short: the next holder of the turn sends
    // it first (guarded by the write turn).
    std::vector<uint8_t> unsent_;
    // Frames of asynchronous calls that found the stream busy or the socket full, for the loop
    // to write after its own (guarded by writeMutex_): once one waits, the calls after it wait
    // too, so that they go in the order they were made.
    struct LaterFrame {
        uint64_t call = 0;
        transport::FrameHeader header;
        std::vector<uint8_t> payload;
        std::vector<UniqueFd> descriptors;
    };
    std::vector<LaterFrame> later_;
    // Frames of the loop, on its thread only.
    transport::FrameWriter loopQueue_;
    std::atomic<size_t> references_{0};
    ImportTable imports_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a reply landed, the reading turn came free, or the end
    std::unordered_map<uint64_t, Pending> pending_;
    // The limits of the asynchronous calls in flight, soonest first, and the soonest for which a
    // timer is armed.
    std::set<std::pair<Clock::time_point, uint64_t>> asyncDeadlines_;
    std::optional<Clock::time_point> timerArmedFor_;
    // Completions settled under the lock, to run once it is let go.
    struct Settled {
        Completion completion;
        status_t status = kOk;
        transport::Frame reply;
    };
    std::vector<Settled> settled_;
    std::atomic<bool> hasSettled_{false};
    uint64_t lastCall_ = 0;
    bool reading_ = false;
    bool loopWantsRead_ = false;  // the loop waits for the reading turn
    bool dead_ = false;
    // What the calls in flight when the connection ended meet: kDeadObject, or the status of the
    // peer's refusal.
    status_t endStatus_ = kDeadObject;
    // When a frame last came from the peer; whether it is suspect (a call gave up with nothing
    // heard since it went) or unresponsive (a probe went unanswered), and the probe out, if any.
    Clock::time_point lastHeard_{};
    bool suspect_ = false;
    bool unresponsive_ = false;
    uint64_t probe_ = 0;
    Clock::time_point probeSentAt_{};
    size_t probesInFlight_ = 0;  // unanswered, in pending_
    std::weak_ptr<Server> server_;
    std::optional<CallerInfo> peer_;
    bool served_ = false;
    transport::FrameReader reader_;  // only the holder of the reading turn touches it
};

}  // namespace velorin::runtime

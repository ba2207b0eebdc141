// ServiceLoop::Connection: one connection the service loop serves (a peer's connection or a
// registration channel), with what it holds; private to the loop's own files.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "runtime/call_channel.h"
#include "runtime/export_table.h"
#include "runtime/holdings.h"
#include "runtime/incoming_calls.h"
#include "runtime/log_rate_limit.h"
#include "runtime/service_loop.h"
#include "transport/frame_io.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

// Set on the thread that runs the loop, while it does.
inline thread_local bool tOnLoopThread = false;

struct ServiceLoop::Connection : CallChannel::Server {
    // A connection to a peer: its calls to this process's objects come over `link`, which this
    // process's calls to the peer's objects share.
    Connection(std::shared_ptr<CallChannel> link, sp<LocalObject> target, CallerInfo from)
        : channel(std::move(link)), exports(std::move(target)), caller(from) {}
    // A registration channel, over the same framed channel as a peer's connection. An offer that
    // comes without its connection because this process is out of descriptors is dropped; the
    // channel and its registrations stay.
    Connection(UniqueFd descriptor, RegistrationChannel served)
        : channel(std::make_shared<CallChannel>(std::move(descriptor),
                                                CallChannel::Reading::kTolerateLostDescriptors)),
          registrations(std::make_unique<RegistrationChannel>(std::move(served))),
          tickets(registrations->ticketKey
                      ? std::make_unique<TicketWindow>(*registrations->ticketKey,
                                                       registrations->clockOffset)
                      : nullptr) {}

    int descriptor() const { return channel->fd(); }

    // From whichever thread reads the channel: the frames go to the loop in their order.
    void received(transport::Frame frame) override {
        {
            std::lock_guard lock(inboxMutex);
            const size_t bytes = sizeof frame.header + frame.payload.size();
            if (inboxOverflow || bytes > kMaxQueuedCallBytes - inboxBytes) {
                inboxOverflow = true;  // the loop ends the connection
            } else {
                inboxBytes += bytes;
                inbox.push_back(std::move(frame));
            }
        }
        if (!pumping) {
            wake();  // read by a caller: the loop learns of it
        }
    }
    void awaitsReply() override {
        if (readPaused) {
            wake();  // the loop reads again, for the reply
        }
    }
    bool onLoopThread() const override { return tOnLoopThread; }
    void wake() override {
        if (!wakePosted.exchange(true)) {
            ServiceLoop::instance().post([weak = self] {
                if (const ConnectionPtr connection = weak.lock()) {
                    ServiceLoop::instance().onWake(connection);
                }
            });
        }
    }
    bool hasReceived() {
        std::lock_guard lock(inboxMutex);
        return !inbox.empty();
    }
    // The next frame that came for the loop, if any.
    bool takeReceived(transport::Frame* frame) {
        std::lock_guard lock(inboxMutex);
        if (inbox.empty()) {
            return false;
        }
        *frame = std::move(inbox.front());
        inbox.pop_front();
        inboxBytes -= sizeof frame->header + frame->payload.size();
        return true;
    }

    std::weak_ptr<Connection> self;
    // A peer's connection. `attached`: one that this process made to call the peer, served
    // since it passed the peer objects of its own; it stops serving when neither side needs it.
    std::shared_ptr<CallChannel> channel;
    bool attached = false;
    // What the caller may call, by handle: nothing else on the connection names an object.
    ExportTable exports;
    // Frames the channel's readers received for the loop, and whether they were more than it
    // takes.
    std::mutex inboxMutex;
    std::deque<transport::Frame> inbox;
    size_t inboxBytes = 0;
    bool inboxOverflow = false;
    std::atomic<bool> wakePosted{false};
    // The loop reads the channel now, and takes what it reads next without being woken.
    std::atomic<bool> pumping{false};
    // The loop does not read the channel while its handlers are at their bounds, unless a
    // caller waits for a reply: published for callers by updateInterest alone.
    std::atomic<bool> readPaused{false};
    // Where the connection is in its life, and who holds its stream: the loop's interest in its
    // socket is derived from these and its tables, in one place (ServiceLoop::updateInterest).
    enum class Stage {
        kServing,
        // The peer hung up while the loop did not read: what its socket still holds is read, and
        // handled, once the loop may read (the socket is no longer watched meanwhile: its end
        // would be reported again and again).
        kPeerEnded,
        // The stream has ended (read to its end, or dead): the frames taken from it are handled,
        // their replies dropped, and the connection closes once none is left and no handler
        // holds a call of it.
        kStreamEnded,
        // Out of the loop, its tables emptied; or, for a connection this process dialled, let go
        // of (detached) while its channel lives on for this process's calls.
        kClosed,
    };
    enum class Stream {
        kFree,          // the loop reads and writes
        kCallerReads,   // a caller holds the reading turn: wake() follows when it leaves
        kCallerWrites,  // a caller holds the write turn and replies wait: wake() follows
        kSocketFull,    // replies wait for the socket to take them
    };
    Stage stage = Stage::kServing;
    Stream stream = Stream::kFree;
    bool closed() const { return stage == Stage::kClosed; }
    bool streamEnded() const { return stage == Stage::kStreamEnded; }
    bool callerHoldsStream() const {
        return stream == Stream::kCallerReads || stream == Stream::kCallerWrites;
    }
    // For an offered connection, the caller the service manager named. A connection opened for a
    // passed reference takes each call's caller from the kernel (Frame::sender) instead; `caller`
    // is then the one it is counted against.
    CallerInfo caller;
    // Only a registration channel (whose peer is the service manager) may offer connections:
    // an offer carries the credentials that every call on the new connection reports.
    std::unique_ptr<RegistrationChannel> registrations;
    // A registration channel's: the tickets to its registrations, checked and remembered.
    std::unique_ptr<TicketWindow> tickets;
    uint32_t events = 0;   // what the loop is asked to report: none while busy
    bool watched = false;  // in the loop, whatever `events` holds, until close() or unwatch()
    // Its calls in handler threads, and those held back behind a one-way call.
    IncomingCalls calls;
    Charge connectionCharge;         // an offered connection, to its caller's uid
    bool pausedAtUserBound = false;  // in pausedAtUserBound_
    // When the service manager offered it: a caller who has just looked an object up claims its
    // ticket on it next, which this process hears nothing of before (kFreshOfferHold).
    std::chrono::steady_clock::time_point offeredAt{};
};

// How long a newly offered connection counts as held for the idle stop, with no claim on it yet.
inline constexpr std::chrono::milliseconds kFreshOfferHold{2000};

// Replies that wait to go together: past this, they go before the next request is handled.
inline constexpr size_t kReplyBatchBytes = 64u << 10;

// Root, and the service's own user, could take the process's resources by other means: what
// callers hold is bounded for the other users alone.
inline bool exemptFromBounds(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

inline constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
// While replies wait for the caller to read them, its further requests wait in its socket.
inline constexpr uint32_t kWriteEvents = EPOLLOUT;
inline constexpr uint32_t kEndEvents = EPOLLHUP | EPOLLERR | EPOLLRDHUP;

// What callers can cause again and again goes to the log at a bounded rate.
inline void logDropped(LogRateLimit& limit, const char* what, const CallerInfo& caller) {
    size_t heldBack = 0;
    if (!limit.admit(&heldBack)) {
        return;
    }
    logLine() << what << " (caller pid " << caller.pid << ", uid " << caller.uid << ")";
    if (heldBack > 0) {
        aerr << "; " << heldBack << " more such lines were not written";
    }
    aerr << endl;
}

}  // namespace velorin::runtime

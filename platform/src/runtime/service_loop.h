// The process's service loop: it serves the connections of the process's local objects.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fork_child.h"
#include "protocol/service_manager_protocol.h"
#include "runtime/call_channel.h"
#include "runtime/export_table.h"
#include "runtime/handler_pool.h"
#include "runtime/holdings.h"
#include "runtime/incoming_calls.h"
#include "runtime/kept_call.h"
#include "runtime/ticket_window.h"
#include "transport/event_loop.h"
#include "transport/frame.h"
#include "velorin/ref_base.h"
#include "velorin/service.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// The name of the thread that the runtime starts to serve objects and death notices when no
// thread has joined the service loop.
inline constexpr const char* kLoopThreadName = "velorin-loop";

// Reply bytes a connection may have waiting for its caller to read them; a caller that lets more
// pile up is disconnected.
inline constexpr size_t kMaxQueuedReplyBytes = 16u << 20;
// Bytes of calls that the threads of this process calling a peer may read for the loop while it
// does not take them (its handlers are at their bounds); a peer that sends more is disconnected.
inline constexpr size_t kMaxQueuedCallBytes = 16u << 20;
// The handles of objects this process passes by reference start here, above every registration's
// tag.
inline constexpr uint64_t kFirstPassedHandle = uint64_t{1} << 32;

// Objects one calling uid may hold by handle on all its connections (root and the process's own
// user aside), four times what one connection may (kMaxHandlesPerConnection). Past it a claim is
// refused (kLimitExceeded).
inline constexpr size_t kMaxHandlesPerUser = 65536;

// One epoll loop for every object of the process. Handlers run on the thread that joined it.
// Connections are added from any thread; everything else about them happens on that thread.
//
// Locking: the loop's own state (its records of connections, the ledger, the tickets, the watches)
// belongs to the loop's thread and takes no lock; `threadMutex_` guards who runs the loop. Under
// the runtime's order (docs/architecture.md) a record's inbox lock and its export table's lock are
// leaves; no handler, destructor or observer runs under any of them.
class ServiceLoop {
  public:
    static ServiceLoop& instance();

    // What a registration channel serves: the registrations made over it, each named by a tag.
    // Each function runs on the loop's thread.
    struct RegistrationChannel {
        // The object of the registration `tag`; null when there is none (the offered connection
        // is closed then).
        std::function<sp<LocalObject>(uint32_t tag)> objectOf;
        // The service manager has ended registration `tag`; the channel serves the others still.
        std::function<void(uint32_t tag)> onEnded;
        // The channel has ended, and every registration made over it: `byPeer` when the service
        // manager ended it, false when this process did (a shortage of its own, such as memory).
        std::function<void(bool byPeer)> onClosed;
        // The key of the tickets to the channel's registrations, from the registration's reply
        // (none: every claim of them is refused), and the service manager's clock minus this
        // process's steady clock, measured then.
        std::optional<protocol::ChannelKey> ticketKey;
        std::chrono::milliseconds clockOffset{0};
    };

    // Serves a caller's connection to `object`; every call on it comes from `caller`.
    void serveConnection(UniqueFd connection, sp<LocalObject> object, CallerInfo caller);
    // The handle that names `object` wherever this process passes it.
    static uint64_t passedHandleOf(const LocalObject& object);
    // Gives the peer at the other end of `channel` the objects that `data` passes, before it is
    // sent: the loop serves them on that connection from now on (and the connection, if it did
    // not yet; the peer's calls come from `peer`). Safe from any thread; makes sure that a
    // thread serves it (ensureServing). withdrawObjects takes them back when `data` went unsent.
    void exportObjects(const std::shared_ptr<CallChannel>& channel, const Parcel& data,
                       const CallerInfo& peer);
    void withdrawObjects(const std::shared_ptr<CallChannel>& channel, const Parcel& data);
    // Has the loop read the replies that come on `channel` (and serve what the peer calls on it,
    // from `peer`): asynchronous calls have no caller waiting to read them. Safe from any thread.
    void serveReplies(const std::shared_ptr<CallChannel>& channel, const CallerInfo& peer);
    // Whether this thread runs the loop.
    static bool onLoopThread();
    // Serves a registration channel, which brings the connections of new callers.
    void serveRegistration(UniqueFd channel, RegistrationChannel registrations);
    // Runs `task` on the loop's thread after `delay`; safe from any thread.
    void schedule(std::chrono::milliseconds delay, std::function<void()> task);
    // Runs `task` on the loop's thread soon; safe from any thread.
    void post(std::function<void()> task) { loop_.post(std::move(task)); }

    // Calls `onEnd` once, on the loop's thread, when `connection` ends: its peer closed it or
    // either side shut it down; or never, after stopWatching(key) with the key returned. The loop
    // watches a duplicate of each connection watched, one for all its watches, so that the
    // descriptor it watches is never one that another thread closed and reused.
    uint64_t watchEnd(const std::shared_ptr<CallChannel>& connection, std::function<void()> onEnd);
    void stopWatching(uint64_t key);
    // Calls `onReadable` on the loop's thread whenever `fd` has data or its end to read, for a
    // reader of its own (level-triggered: until it has read them). The loop owns `fd` until
    // stopWatching(key) with the key returned, and `onReadable` reads it only then. A descriptor
    // that the loop cannot watch is shut down and reported once, so that its reader meets its end.
    uint64_t watchInput(UniqueFd fd, std::function<void()> onReadable);

    // Makes sure that a thread runs the loop: the one in join(), else the runtime's own thread
    // (named kLoopThreadName), started here and handing over to join() when that comes.
    void ensureServing();

    // The application's own event loop runs this one instead of a thread of the runtime
    // (velorin/application_loop.h): the calling thread becomes the loop's thread for good, and
    // the runtime's thread, if it runs, hands over to it as to join(). kInvalidOperation while a
    // thread is in join(), or once another thread has taken the loop.
    status_t useApplicationLoop();
    // The loop's descriptor (-1 until useApplicationLoop), the milliseconds until it must be
    // run again (-1: not before its descriptor is readable), and one round of what is ready
    // (false when a stop was asked), on the loop's thread.
    int applicationLoopDescriptor() const;
    int applicationLoopTimeout() const;
    bool dispatchApplicationLoop();

    // Runs handlers on `count` threads of a pool rather than on the loop's thread.
    status_t setHandlerThreads(size_t count);

    int join(bool handleTerminationSignals);
    void stop() { loop_.stop(); }

    void setMaxConnectionsPerUser(size_t connections) { maxConnectionsPerUser_ = connections; }
    // stopWhenIdle: from any thread; the check runs on the loop's thread.
    void stopWhenIdle(std::chrono::milliseconds idleFor, std::function<void()> onIdle);

    ServiceLoop(const ServiceLoop&) = delete;
    ServiceLoop& operator=(const ServiceLoop&) = delete;

  private:
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    ServiceLoop();
    ~ServiceLoop() = default;
    friend class base::PerProcess<ServiceLoop>;

    // The runtime's thread, taken out of loopThread_ under threadMutex_ with joined_ or
    // application_ set, stops and is joined, outside the lock.
    void handOver(std::thread runtimeThread);

    // The server of `channel`: made, submitted to the loop and served, when it had none.
    std::shared_ptr<CallChannel::Server> serverOf(const std::shared_ptr<CallChannel>& channel,
                                                  const CallerInfo& peer);
    static ConnectionPtr makeConnection(std::shared_ptr<CallChannel> channel,
                                        sp<LocalObject> object, CallerInfo caller);
    // Adds (or, without `give`, takes back) the objects `data` passes to what `connection`'s
    // peer holds; false when the loop let go of the connection meanwhile.
    static bool exportObjects(Connection& connection, const Parcel& data, bool give);
    // A connection's events, the news its channel sends, reading and writing it (false when that
    // ended it), and its frames.
    void onEvents(const ConnectionPtr& connection, uint32_t events);
    void onWake(const ConnectionPtr& connection);
    bool pumpChannel(const ConnectionPtr& connection);
    // The loop no longer watches the connection's socket (its end would be reported again and
    // again), and the stream has ended: the frames taken from it are handled first.
    void unwatch(Connection& connection);
    void endStream(Connection& connection);
    // Whether the loop reads the channel now: not while a caller does, nor while the handlers
    // are at their bounds, unless a caller waits for a reply.
    bool readsChannel(Connection& connection);
    bool flushChannel(const ConnectionPtr& connection);
    void processFrames(const ConnectionPtr& connection);
    // An attached connection that neither side uses any more, which the loop stops serving.
    static bool unneeded(Connection& connection);
    void detach(const ConnectionPtr& connection);

    void submit(ConnectionPtr connection);
    void add(const ConnectionPtr& connection);
    void handleFrame(const ConnectionPtr& connection, transport::Frame& frame);
    void handleTransaction(const ConnectionPtr& connection, transport::Frame& frame);
    // Hands a call to a handler thread, charged to its caller's uid until it returns; the reply
    // is sent on the loop's thread.
    void runInHandlerThread(const ConnectionPtr& connection, const transport::FrameHeader& request,
                            const sp<LocalObject>& object, const CallerInfo& caller,
                            CallDeadline deadline, Parcel data);
    // Counts a call as one in a handler, charged to its caller's uid; false when its number is
    // that of one in a handler already, which ends the connection.
    bool enterCall(const ConnectionPtr& connection, const transport::FrameHeader& request,
                   bool oneWay, const CallerInfo& caller);
    // A call whose handler returned and kept it: it stays counted until keptAnswer's answer
    // comes, or its caller goes (dropKept); a one-way call's held-back successors run.
    void keepCall(const ConnectionPtr& connection, const transport::FrameHeader& request,
                  bool oneWay);
    KeptCallState::Deliver keptAnswer(const ConnectionPtr& connection,
                                      const transport::FrameHeader& request);
    void dropKept(Connection& connection);
    // Answers kNewConnectionCode: a new connection to `object`, counted against `requester`'s
    // uid, as an object item of `reply`.
    status_t answerConnectionQuery(const sp<LocalObject>& object, const CallerInfo& requester,
                                   Parcel* reply);
    // A claim of a ticket (kClaimCode): the object it names becomes the caller's by its handle.
    // Answered at once: the ticket is checked here, with the keys of the registration channels,
    // for `claimant`, the uid of the frame's writer where the kernel names it, else of the caller
    // that the service manager named for the connection.
    void handleClaim(const ConnectionPtr& connection, const transport::FrameHeader& request,
                     std::span<const uint8_t> payload, uid_t claimant);
    status_t claimTicket(Connection& connection, uint64_t handle, const protocol::Ticket& ticket,
                         uid_t claimant);
    status_t addExport(Connection& connection, uint64_t handle, const sp<LocalObject>& object);
    void handleRelease(const ConnectionPtr& connection, const transport::FrameHeader& release);
    // A connection to `object` for a reference passed on: `*served` takes each call's caller from
    // the kernel and is counted against `countedFor`; `handedOut` is the other end.
    static status_t makePassedConnection(sp<LocalObject> object, const CallerInfo& countedFor,
                                         ConnectionPtr* served, UniqueFd* handedOut);
    // A call of `connection` that a handler thread ran is given back to its user: the user's
    // connections that stopped at its bound read on.
    void givenBack(Connection& connection, uint64_t call, uint64_t handle, bool oneWay);
    // After a call of `uid` was given back: its connections that stopped at its bound read on,
    // when it was at the bound before.
    void resumeAtUserBound(uid_t uid, bool wasAtBound);
    size_t handledCallsOf(uid_t uid) const;
    // Runs the calls that waited for a one-way call on `handle` to return.
    void releaseHeldBack(const ConnectionPtr& connection, uint64_t handle);
    // Whether `connection` stops reading: its calls in handlers (and held back) are at its bound
    // or its user's. Derived each time, never kept.
    bool busy(Connection& connection);
    // Counts `connection` against its caller's uid; false when that uid holds as many as one may.
    bool chargeCaller(Connection& connection);
    void sendReply(const ConnectionPtr& connection, const transport::FrameHeader& request,
                   status_t status, Parcel& reply);
    void handleOffer(const ConnectionPtr& connection, transport::Frame& frame);
    void handleRegistrationEnded(const ConnectionPtr& connection, const transport::Frame& frame);
    void updateInterest(Connection& connection);
    void connectionEnded(const CallChannel* connection);
    void close(const ConnectionPtr& connection, bool byPeer = false);

    // Whether any other process holds a reference to an object of this one, or has a call
    // running: the tables of every connection served.
    bool anyoneHolds();
    void checkIdle();

    transport::EventLoop loop_;
    HandlerPool handlers_;

    std::mutex threadMutex_;
    std::thread loopThread_;  // the runtime's own, while no thread has joined
    bool joined_ = false;
    std::atomic<bool> loopThreadEnded_{false};
    // Set once, by useApplicationLoop: the application's thread runs the loop from then on.
    std::atomic<bool> application_{false};
    bool dispatching_ = false;  // on the loop's thread: a round of dispatchApplicationLoop runs

    std::atomic<uint64_t> lastWatchKey_{0};
    // On the loop's thread: the connections watched for their end, and the watch of each key.
    struct EndWatch {
        std::weak_ptr<CallChannel> connection;
        base::ProcessFd duplicate;
        std::unordered_map<uint64_t, std::function<void()>> watchers;
    };
    std::unordered_map<const CallChannel*, EndWatch> endWatches_;
    std::unordered_map<uint64_t, const CallChannel*> watchedConnections_;
    std::unordered_map<uint64_t, base::ProcessFd>
        inputWatches_;  // watchInput's, on the loop's thread
    std::atomic<size_t> maxConnectionsPerUser_{kDefaultMaxConnectionsPerUser};
    // On the loop's thread: every connection served, for the check of idleness (pruned as they
    // close), and the idle stop asked for, if any.
    std::vector<std::weak_ptr<Connection>> served_;
    static constexpr size_t kServedPruneFloor = 64;
    size_t servedPruneAt_ = kServedPruneFloor;
    struct IdleStop {
        std::chrono::milliseconds idleFor{0};
        std::function<void()> onIdle;
        std::optional<std::chrono::steady_clock::time_point> idleSince;
        uint64_t generation = 0;  // a later stopWhenIdle replaces the check of an earlier one
    };
    IdleStop idleStop_;
    // What callers' uids hold of this process (connections, handles, calls in handlers): the
    // charges live in what they pay for. On the loop's thread.
    Ledger accounts_{processAccountRules(kDefaultMaxConnectionsPerUser, kMaxHandlesPerUser)};
    // Connections that stopped reading at their user's bound, to read on once it frees a call.
    std::map<uid_t, std::vector<std::weak_ptr<Connection>>> pausedAtUserBound_;
    // The rest, on the loop's thread too.
    // The registration channels, whose keys check the claims of tickets.
    std::vector<std::weak_ptr<Connection>> registrationChannels_;
};

}  // namespace velorin::runtime

// Peers: the one connection this process keeps to each process whose objects it calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "protocol/service_manager_protocol.h"
#include "runtime/call_channel.h"
#include "velorin/binder.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// Connections that no reference uses any more, kept for the next lookup of an object of their
// process (a listing looks up one name after another, most of them served by a few processes):
// at most this many, for at most this long. Their processes count them like any other.
inline constexpr size_t kMaxIdleConnections = 16;
inline constexpr std::chrono::seconds kIdleConnectionLinger{10};
// How long sending releases may wait for a peer that does not read.
inline constexpr std::chrono::milliseconds kReleaseSendLimit{1000};

// Every reference to an object of one process, however found, calls over one connection, which
// the first reference brings (a connection the service manager makes, kConnectProcess) and the
// last lets go of. Idle ones linger a while (above); one that has ended is replaced at the next
// lookup. Safe from any thread.
class Peers {
  public:
    static Peers& instance();

    // Makes a connection to `process` (asks the service manager for one).
    using Connector = std::function<status_t(protocol::ProcessKey process, UniqueFd* connection)>;

    // A reference to object `handle` of `process`, to be claimed with `ticket` at its first call,
    // over the connection to that process: the one this process has, else one from `connect`.
    status_t reference(protocol::ProcessKey process, uint64_t handle,
                       const protocol::Ticket& ticket, const ServingProcess& server,
                       const Connector& connect, sp<IBinder>* object);

    // Sends what references of this process have released on every connection but the one to
    // `next` (whose next call carries its releases anyway): after a lookup, so that a process that
    // is not called next learns at once what this one let go of.
    void sendReleases(std::optional<protocol::ProcessKey> next);

    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

  private:
    using Clock = std::chrono::steady_clock;
    struct Peer {
        std::shared_ptr<CallChannel> channel;
        std::optional<Clock::time_point> idleSince;
    };

    Peers() = default;
    // Drops connections that ended, and idle ones past their time or beyond their number.
    void pruneLocked(Clock::time_point now);

    // Guards the table; a leaf, never held across a round trip (connections are made outside it).
    mutable std::mutex mutex_;
    std::unordered_map<protocol::ProcessKey, Peer> peers_;
};

}  // namespace velorin::runtime

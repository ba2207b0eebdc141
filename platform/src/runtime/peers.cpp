#include "runtime/peers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/fork_child.h"
#include "runtime/remote_object.h"

namespace velorin::runtime {

Peers& Peers::instance() {
    // Never destroyed: references may still go while static objects go at exit. A child of fork()
    // starts with no connection: those it inherits are its parent's streams, on which its calls
    // would come as the parent's and meet the parent's replies.
    static base::PerProcess<Peers> tables;
    return tables.get([] { return new Peers; });
}

status_t Peers::reference(protocol::ProcessKey process, uint64_t handle,
                          const protocol::Ticket& ticket, const ServingProcess& server,
                          const Connector& connect, sp<IBinder>* object) {
    sendReleases(process);
    const auto referenceOn = [&](Peer& peer) {
        peer.idleSince.reset();
        *object = sp<IBinder>(new RemoteObject(peer.channel, handle, ticket, server));
        return kOk;
    };
    {
        std::lock_guard lock(mutex_);
        pruneLocked(Clock::now());
        if (const auto found = peers_.find(process); found != peers_.end()) {
            return referenceOn(found->second);
        }
    }
    // Connected outside the lock: a round trip to the service manager holds up no other lookup of
    // the process. Two threads may both connect; the first connection entered is kept, and the
    // other closed unused.
    UniqueFd connection;
    if (const status_t status = connect(process, &connection); status != kOk) {
        return status;
    }
    auto channel = std::make_shared<CallChannel>(std::move(connection));
    // The service manager made the connection: the lookup said who is at its other end.
    channel->setPeer(CallerInfo{server.pid, server.uid, server.gid});
    std::lock_guard lock(mutex_);
    const auto entered = peers_.try_emplace(process, Peer{std::move(channel), std::nullopt}).first;
    return referenceOn(entered->second);
}

void Peers::sendReleases(std::optional<protocol::ProcessKey> next) {
    std::vector<std::shared_ptr<CallChannel>> others;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [process, peer] : peers_) {
            if (process != next) {
                others.push_back(peer.channel);
            }
        }
    }
    // A peer that does not read holds this up no longer than a call to it would wait.
    const transport::Deadline deadline = std::chrono::steady_clock::now() + kReleaseSendLimit;
    for (const std::shared_ptr<CallChannel>& channel : others) {
        (void)channel->sendReleases(deadline);  // one that fails has ended: all is released
    }
}

void Peers::pruneLocked(Clock::time_point now) {
    std::vector<std::pair<Clock::time_point, protocol::ProcessKey>> idle;
    for (auto peer = peers_.begin(); peer != peers_.end();) {
        CallChannel& channel = *peer->second.channel;
        if (channel.dead()) {
            peer = peers_.erase(peer);
            continue;
        }
        if (channel.references() > 0 || channel.served()) {
            // In use, or serving objects of this process that the peer holds.
            peer->second.idleSince.reset();
        } else if (!peer->second.idleSince) {
            peer->second.idleSince = now;
        }
        if (peer->second.idleSince && now - *peer->second.idleSince >= kIdleConnectionLinger) {
            peer = peers_.erase(peer);
            continue;
        }
        if (peer->second.idleSince) {
            idle.emplace_back(*peer->second.idleSince, peer->first);
        }
        ++peer;
    }
    if (idle.size() > kMaxIdleConnections) {
        // The ones idle longest go first.
        std::sort(idle.begin(), idle.end());
        for (size_t i = 0; i < idle.size() - kMaxIdleConnections; ++i) {
            peers_.erase(idle[i].second);
        }
    }
}

}  // namespace velorin::runtime

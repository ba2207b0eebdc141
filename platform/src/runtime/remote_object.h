// RemoteObject: an object served by another process, reached over a connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/call_channel.h"
#include "runtime/death_watch.h"
#include "velorin/binder.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// An object that another process serves, called over a connection that many threads may use at
// once (CallChannel): each call waits for its own reply only, and a call past its time limit ends
// alone. Once the connection ends or the peer breaks the protocol the object is dead for good:
// every later invoke fails at once.
class RemoteObject : public IBinder {
  public:
    // The object that a connection of its own was made for (handle 0), such as the service
    // manager or a reference passed in a parcel. `server`: who serves it.
    explicit RemoteObject(UniqueFd connection, std::optional<ServingProcess> server = std::nullopt);
    // Object `handle` of the process at the other end of `channel`, which other references share.
    // With `ticket`, the first call claims it (in the same sendmsg as the call): a lookup's
    // reference. The object is released on the connection when this reference goes.
    RemoteObject(std::shared_ptr<CallChannel> channel, uint64_t handle,
                 std::optional<protocol::Ticket> ticket, std::optional<ServingProcess> server);
    // Object `handle` of the process at the other end of `channel`, passed by that process in a
    // parcel that came over it: given already, it is released when this reference goes, as many
    // times as it was given. The channel's import table makes these, one per handle.
    enum Given { kGiven };
    RemoteObject(std::shared_ptr<CallChannel> channel, uint64_t handle, Given);
    // The peer passed the object again (ImportTable::receive).
    void givenAgain() { ++given_; }
    ~RemoteObject() override;

    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
    status_t invokeWithin(std::chrono::milliseconds limit, uint32_t code, const Parcel& data,
                          Parcel* reply, uint32_t flags) override;
    status_t invokeAsync(uint32_t code, const Parcel& data, CallCompletion done,
                         const CallOptions& options, sp<PendingCall>* call) override;
    // Also notices a peer that has gone without a transaction to tell.
    bool isAlive() const override;
    status_t watchDeath(const sp<DeathObserver>& observer) override;
    status_t cancelDeathWatch(const sp<DeathObserver>& observer) override;
    std::optional<ServingProcess> servingProcess() const override { return server_; }
    // Asks the object's process for a new connection to the object (kNewConnectionCode), so that
    // a reference passed on never shares this one.
    status_t openConnection(UniqueFd* connection);
    // For tests that act on the connection itself.
    int connection() const { return channel_->fd(); }
    uint64_t handle() const { return handle_; }

  private:
    // Who calls this process's objects that a call passes to the peer.
    CallerInfo peer() const;
    // What every call checks before it goes: kOk, or why it cannot.
    static status_t checkSendable(const Parcel& data);
    // Sends the call, claiming the object first when this reference has not yet. The claim of a
    // blocking call is answered before this returns; an asynchronous call's (`async`) settles
    // when its answer comes.
    status_t start(uint32_t code, const Parcel& data, uint32_t flags,
                   const transport::Deadline& deadline, CallChannel::Started* started,
                   CallChannel::Async* async = nullptr);

    const std::shared_ptr<CallChannel> channel_;
    const uint64_t handle_;
    const std::optional<ServingProcess> server_;
    // The ticket until the claim has gone; held while the claim is sent, so that no call of
    // another thread overtakes it.
    std::mutex claimMutex_;
    std::optional<protocol::Ticket> ticket_;
    std::atomic<bool> claimed_{false};  // the process took the claim: a release is owed
    // The times the peer gave the handle to this reference, owed back when it goes; `imported_`:
    // it is in the channel's import table.
    std::atomic<uint64_t> given_{1};
    bool imported_ = false;
    // Made on the first watch.
    std::mutex watchMutex_;
    std::shared_ptr<DeathWatch> deathWatch_;
};

}  // namespace velorin::runtime

// velorin-e2e-listeners NAME: a service that keeps the listeners its callers give it, calls
// them back on request, and forgets each one whose process or connection ends (listeners.h).
#include "listeners.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "velorin/ipc.h"
#include "velorin/method_table.h"
#include "velorin/service.h"

namespace velorin::e2e {
namespace {

class Listeners;

// Forgets one listener when it dies. It names the listener without holding it: the listener
// holds its watch, which holds this.
class Forgetter : public DeathObserver {
  public:
    // Takes the owner and the listener as plain pointers, so making a watch adds no reference to
    // either.
    Forgetter(Listeners* owner, const IBinder* listener) : owner_(owner), listener_(listener) {}
    void onObjectDeath() override;

  private:
    Listeners* const owner_;  // the service's object lives as long as the process
    // Serves only as an address to compare in forget; it is never dereferenced, so it may outlast
    // the object.
    const IBinder* const listener_;
};

// Handlers run on several threads and share listeners_ under mutex_. No handler calls out to
// another process while it holds that lock: a callee may be slow or may die, and its death notice
// needs the same lock in forget.
class Listeners : public MethodTableObject<Listeners> {
  public:
    Listeners();

    // Drops the entries that point at this very object, so a listener added twice goes with both
    // its entries. An address no longer in the list, as after removeAll, removes nothing.
    void forget(const IBinder* listener) {
        std::lock_guard lock(mutex_);
        listeners_.erase(
            std::remove_if(listeners_.begin(), listeners_.end(),
                           [&](const sp<IBinder>& kept) { return kept.get() == listener; }),
            listeners_.end());
        changed_.notify_all();
    }

  private:
    status_t add(const Parcel& data, Parcel* /*reply*/, const CallContext& /*context*/) {
        sp<IBinder> listener;
        if (const status_t status = data.readStrongBinder(&listener); status != kOk) {
            return status;
        }
        // Keeps null out of listeners_, so that notify can call its entries without a check.
        if (!listener) {
            return kBadValue;
        }
        {
            // The listener goes into the list before its watch is set. With the reverse order, a
            // listener already dead would be forgotten before it was kept, and would then stay.
            // The lock ends with this block because that immediate notice may enter forget, and
            // std::mutex cannot be locked twice by one thread.
            std::lock_guard lock(mutex_);
            listeners_.push_back(listener);
            changed_.notify_all();
        }
        // Told at once if it has died already.
        return listener->watchDeath(sp<Forgetter>::make(this, listener.get()));
    }

    status_t notify(const Parcel& data, Parcel* reply, const CallContext& /*context*/) {
        int32_t value = 0;
        if (const status_t status = data.readInt32(&value); status != kOk) {
            return status;
        }
        // The copy holds a reference to each listener, so the round goes on with the list as it
        // was here, even if add, forget or removeAll changes listeners_ meanwhile.
        std::vector<sp<IBinder>> listeners;
        {
            std::lock_guard lock(mutex_);
            listeners = listeners_;
        }
        int32_t answered = 0;
        for (const sp<IBinder>& listener : listeners) {
            Parcel call;
            call.writeInterfaceToken(String16(kListenerToken));
            call.writeInt32(value);
            Parcel answer;
            // A failed call is only left out of the count and does not end the round: with three
            // listeners of which the second fails, the third is still called and the answer is 2.
            if (listener->invoke(kOnValue, call, &answer, 0) == kOk) {
                ++answered;
            }
        }
        return reply->writeInt32(answered);
    }

    status_t awaitCount(const Parcel& data, Parcel* /*reply*/, const CallContext& /*context*/) {
        int32_t count = 0;
        int32_t milliseconds = 0;
        if (data.readInt32(&count) != kOk || data.readInt32(&milliseconds) != kOk) {
            return kBadValue;
        }
        std::unique_lock lock(mutex_);
        // The wait releases mutex_, so add and forget can change the list, and the predicate is
        // tested under the lock after each wake. It is also tested first, so a count that already
        // holds returns at once, even with 0 milliseconds. A negative COUNT becomes a huge size_t
        // and ends in kTimedOut.
        return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [&] { return listeners_.size() == static_cast<size_t>(count); })
                   ? kOk
                   : kTimedOut;
    }

    status_t relay(const Parcel& data, Parcel* reply, const CallContext& /*context*/) {
        sp<IBinder> object;
        int32_t code = 0;
        if (data.readStrongBinder(&object) != kOk || !object || data.readInt32(&code) != kOk) {
            return kBadValue;
        }
        Parcel answer;
        // The call is made on this handler's thread, which stays taken until OBJECT answers.
        const status_t status = object->invoke(static_cast<uint32_t>(code), Parcel(), &answer, 0);
        reply->writeBytes(answer.data());
        return status;
    }

    status_t writeReferences(const Parcel& data, Parcel* reply, const CallContext& /*context*/) {
        sp<IBinder> object;
        int32_t count = 0;
        // The upper bound caps the parcels allocated below, and the test for a negative count must
        // come before the cast to size_t. A count of 0 is valid and answers 0 and kOk.
        if (data.readStrongBinder(&object) != kOk || !object || data.readInt32(&count) != kOk ||
            count < 0 || count > kMaxWrittenReferences) {
            return kBadValue;
        }
        // Declared outside the loop so that the parcels already written live, with what they hold,
        // until the handler returns.
        std::vector<Parcel> written(static_cast<size_t>(count));
        int32_t done = 0;
        status_t status = kOk;
        for (Parcel& parcel : written) {
            // This assigns the status declared above instead of making a new one, so the failure
            // is still there for the reply. If the third of five writes fails, the reply is 2 and
            // that failure.
            if (status = parcel.writeStrongBinder(object); status != kOk) {
                break;
            }
            ++done;
        }
        reply->writeInt32(done);
        reply->writeInt32(status);
        // The outcome of the writes travels as data in the reply, so the call itself succeeds even
        // when a write failed.
        return kOk;
    }

    status_t callWithin(const Parcel& data, Parcel* /*reply*/, const CallContext& /*context*/) {
        sp<IBinder> listener;
        int32_t value = 0;
        int32_t milliseconds = 0;
        // The tests run left to right and stop at the first failure, so the values are read in the
        // order the caller wrote them.
        if (data.readStrongBinder(&listener) != kOk || !listener || data.readInt32(&value) != kOk ||
            data.readInt32(&milliseconds) != kOk || milliseconds < 1) {
            return kBadValue;
        }
        Parcel call;
        call.writeInterfaceToken(String16(kListenerToken));
        call.writeInt32(value);
        Parcel answer;
        // The listener is used for this one call and does not enter listeners_, so notify and
        // awaitCount do not see it.
        return listener->invokeWithin(std::chrono::milliseconds(milliseconds), kOnValue, call,
                                      &answer, 0);
    }

    status_t removeAll(const Parcel& /*data*/, Parcel* /*reply*/, const CallContext& /*context*/) {
        // Declared before the locked block, so it is destroyed after the lock is released.
        std::vector<sp<IBinder>> gone;
        {
            std::lock_guard lock(mutex_);
            gone.swap(listeners_);
            changed_.notify_all();
        }
        return kOk;  // they go here, outside the lock
    }

    static const Method<Listeners> kMethods[];

    std::mutex mutex_;
    // Signalled after each change of listeners_, in add, forget and removeAll; awaitCount relies
    // on this to see a new size before its time runs out.
    std::condition_variable changed_;
    std::vector<sp<IBinder>> listeners_;
};

// Ties each request code to its handler, with a name and a signature in text. A new code needs a
// row here as well as its value in ListenersCode.
const Method<Listeners> Listeners::kMethods[] = {
    {kAddListener, "ADD", "object LISTENER -> nothing", &Listeners::add},
    {kNotifyListeners, "NOTIFY", "i32 VALUE -> i32 ANSWERED", &Listeners::notify},
    {kAwaitListenerCount, "AWAIT", "i32 COUNT, i32 MILLISECONDS -> nothing",
     &Listeners::awaitCount},
    {kRelayCall, "RELAY", "object OBJECT, i32 CODE -> the reply of OBJECT", &Listeners::relay},
    {kWriteReferences, "WRITE", "object OBJECT, i32 COUNT -> i32 WRITTEN, i32 STATUS",
     &Listeners::writeReferences},
    {kCallWithin, "CALL", "object LISTENER, i32 VALUE, i32 MILLISECONDS -> nothing",
     &Listeners::callWithin},
    {kRemoveListeners, "REMOVE", "nothing -> nothing", &Listeners::removeAll},
};

Listeners::Listeners() : MethodTableObject(String16(kListenersToken), kMethods) {}

// Defined down here because it calls into Listeners, which is only declared where Forgetter is
// defined.
void Forgetter::onObjectDeath() {
    owner_->forget(listener_);
}

}  // namespace
}  // namespace velorin::e2e

int main(int argc, char** argv) {
    using namespace velorin;
    if (argc != 2) {
        std::fprintf(stderr, "usage: velorin-e2e-listeners NAME\n");
        return 2;
    }
    catchTerminationSignals();
    // A handler that waits for the count leaves a thread to the others, and death notices come
    // on the loop's thread meanwhile.
    if (setHandlerThreads(4) != kOk) {
        return 1;
    }
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        std::fprintf(stderr, "velorin-e2e-listeners: no service manager\n");
        return 1;
    }
    const status_t status = manager->registerService(String16(argv[1]), sp<e2e::Listeners>::make());
    if (status != kOk) {
        std::fprintf(stderr, "velorin-e2e-listeners: %s: %s\n", argv[1], statusName(status));
        return 1;
    }
    return joinServiceLoop();
}

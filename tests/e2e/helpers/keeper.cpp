// velorin-e2e-keeper NAME [DOWNSTREAM]: a service whose handlers keep their calls and answer them
// later, and pass their callers' deadlines on to DOWNSTREAM (another keeper). One handler thread,
// the loop's. Codes (token velorin.test.IKeeper), each request an int32 after the token:
//   1 hold(id)        kept; answered by release, let go by drop
//   2 release(count)  answers the `count` oldest held calls with their ids, from another thread;
//                     answers how many it answered
//   3 drop(count)     lets the `count` oldest held calls go unanswered; answers how many
//   4 twice(id)       kept; another thread answers it with its id, then tries again (the second
//                     answer's status is what `last` tells)
//   5 letGo(id)       kept and let go at once, in its own handler
//   6 timeLeft(0)     answers the caller's time left in milliseconds, -1 when it said none
//   7 sleep(ms)       answers after `ms`
//   8 forward(ms)     calls DOWNSTREAM's sleep(ms) in the handler, with the default limit
//   9 forwardKept(ms) the same from another thread that answers the kept call, under its
//                     deadline (CallDeadlineScope)
//  10 last(0)         once the forwards so far are done (the call is kept until then): the status
//                     of the last (or of twice's second answer), as an int32
//  11 forwardAsync(ms) the same as an asynchronous call made in the handler, whose completion
//                     (on a thread of its own) answers the kept call
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keeper_codes.h"
#include "velorin/ipc.h"
#include "velorin/service.h"

namespace {

using namespace velorin;
using namespace velorin::e2e::keeper;

const String16 kKeeperToken(kToken);

Parcel idReply(int32_t id) {
    Parcel reply;
    reply.writeInt32(id);
    return reply;
}

class Keeper : public LocalObject {
  public:
    explicit Keeper(std::string downstream)
        : LocalObject(kKeeperToken), downstream_(std::move(downstream)) {}

    ~Keeper() override {
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }

  protected:
    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                      const CallContext& context) override {
        if (code < kHold || code > kForwardAsync) {
            return kUnknownTransaction;
        }
        if (const status_t status = data.enforceInterfaceToken(kKeeperToken); status != kOk) {
            return status;
        }
        const int32_t value = data.readInt32();
        switch (code) {
            case kHold: {
                std::lock_guard lock(mutex_);
                held_.emplace_back(value, context.keep());
                return kOk;
            }
            case kRelease:
                return reply->writeInt32(release(static_cast<size_t>(value)));
            case kDrop: {
                std::deque<std::pair<int32_t, KeptCall>> dropped;
                {
                    std::lock_guard lock(mutex_);
                    for (int32_t i = 0; i < value && !held_.empty(); ++i) {
                        dropped.push_back(std::move(held_.front()));
                        held_.pop_front();
                    }
                }
                return reply->writeInt32(static_cast<int32_t>(dropped.size()));
            }
            case kTwice: {
                KeptCall call = context.keep();
                std::thread([this, call, value]() mutable {
                    (void)call.reply(kOk, idReply(value));
                    record(call.reply(kOk, idReply(-1)));
                }).join();
                return kOk;
            }
            case kLetGo:
                (void)context.keep();
                return kOk;
            case kTimeLeft: {
                if (!context.deadline) {
                    return reply->writeInt32(-1);
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *context.deadline - std::chrono::steady_clock::now());
                return reply->writeInt32(static_cast<int32_t>(left.count()));
            }
            case kSleep:
                std::this_thread::sleep_for(std::chrono::milliseconds(value));
                return kOk;
            case kForward:
                begin();
                record(callDownstream(value));
                return kOk;
            case kForwardKept: {
                begin();
                std::lock_guard lock(mutex_);
                workers_.emplace_back([this, call = context.keep(), value]() mutable {
                    const CallDeadlineScope scope(call.deadline());
                    record(callDownstream(value));
                    (void)call.reply(kOk);
                });
                return kOk;
            }
            case kForwardAsync: {
                begin();
                const sp<IBinder> downstream = findDownstream();
                if (!downstream) {
                    record(kNameNotFound);
                    return kOk;
                }
                CallOptions options;
                options.executor = [](std::function<void()> task) {
                    std::thread(std::move(task)).detach();  // the loop may wait in `last`
                };
                const status_t sent = downstream->invokeAsync(
                    kSleep, request(value),
                    [this, call = context.keep()](status_t status, Parcel& /*reply*/) mutable {
                        record(status);
                        (void)call.reply(kOk);
                    },
                    options, nullptr);
                if (sent != kOk) {
                    record(sent);
                }
                return kOk;
            }
            default: {
                // Kept until the forwards are done: the loop goes on reading their answers.
                std::lock_guard lock(mutex_);
                if (finished_ == started_) {
                    return reply->writeInt32(last_);
                }
                waiting_.push_back(context.keep());
                return kOk;
            }
        }
    }

  private:
    // Answers the oldest held calls from a thread of its own.
    int32_t release(size_t count) {
        std::deque<std::pair<int32_t, KeptCall>> answered;
        {
            std::lock_guard lock(mutex_);
            while (answered.size() < count && !held_.empty()) {
                answered.push_back(std::move(held_.front()));
                held_.pop_front();
            }
        }
        std::thread([&answered] {
            for (auto& [id, call] : answered) {
                (void)call.reply(kOk, idReply(id));
            }
        }).join();
        return static_cast<int32_t>(answered.size());
    }

    sp<IBinder> findDownstream() const {
        const sp<ServiceManager> manager = defaultServiceManager();
        return manager ? manager->findService(String16(downstream_.c_str())) : nullptr;
    }

    static Parcel request(int32_t milliseconds) {
        Parcel data;
        data.writeInterfaceToken(kKeeperToken);
        data.writeInt32(milliseconds);
        return data;
    }

    status_t callDownstream(int32_t milliseconds) {
        const sp<IBinder> downstream = findDownstream();
        if (!downstream) {
            return kNameNotFound;
        }
        Parcel reply;
        return downstream->invoke(kSleep, request(milliseconds), &reply, 0);
    }

    void begin() {
        std::lock_guard lock(mutex_);
        ++started_;
    }
    void record(status_t status) {
        std::vector<KeptCall> answered;
        {
            std::lock_guard lock(mutex_);
            last_ = status;
            if (finished_ < started_) {
                ++finished_;
            }
            if (finished_ == started_) {
                answered.swap(waiting_);
            }
        }
        for (KeptCall& call : answered) {
            (void)call.reply(kOk, idReply(status));
        }
    }

    const std::string downstream_;
    std::mutex mutex_;
    std::vector<KeptCall> waiting_;  // calls of `last`, answered once the forwards are done
    std::deque<std::pair<int32_t, KeptCall>> held_;
    std::vector<std::thread> workers_;
    size_t started_ = 0;
    size_t finished_ = 0;
    status_t last_ = kOk;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: velorin-e2e-keeper NAME [DOWNSTREAM]\n");
        return 2;
    }
    catchTerminationSignals();
    const sp<ServiceManager> manager = defaultServiceManager();
    const sp<Keeper> keeper = sp<Keeper>::make(argc == 3 ? argv[2] : "");
    if (!manager || manager->registerService(String16(argv[1]), keeper) != kOk) {
        std::fprintf(stderr, "velorin-e2e-keeper: cannot register %s\n", argv[1]);
        return 1;
    }
    return joinServiceLoop();
}

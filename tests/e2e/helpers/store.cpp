// velorin-e2e-store NAME: tests/idl/rich.vif's Store on generated code, for the end-to-end tests
// of generated services and clients: it tells its watchers of each sample put (one-way calls),
// answers `sleep` late, and keeps the reasons of its pokes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "rich.h"
#include "velorin/ipc.h"
#include "velorin/service.h"

namespace velorin::e2e {
namespace {

namespace rich = velorin::test::rich;
using Bytes = std::vector<uint8_t>;

class Store : public rich::StoreService {
  protected:
    status_t echo(const CallerInfo&, bool flag, int32_t small, int64_t large, uint32_t positive,
                  uint64_t huge, double ratio, const String16& name, const Bytes& blob, bool* flag2,
                  int32_t* small2, int64_t* large2, uint32_t* positive2, uint64_t* huge2,
                  double* ratio2, String16* name2, Bytes* blob2) override {
        *flag2 = flag;
        *small2 = small;
        *large2 = large;
        *positive2 = positive;
        *huge2 = huge;
        *ratio2 = ratio;
        *name2 = name;
        *blob2 = blob;
        return kOk;
    }
    status_t put(const CallerInfo&, rich::Sample sample, int32_t* count) override {
        std::lock_guard lock(mutex_);
        samples_.push_back(std::move(sample));
        *count = static_cast<int32_t>(samples_.size());
        for (const rich::WatcherProxy& watcher : watchers_)
            (void)watcher.changed(samples_.back().name, *count);
        return kOk;
    }
    status_t get(const CallerInfo&, int32_t index, rich::Sample* sample) override {
        std::lock_guard lock(mutex_);
        if (index < 0 || static_cast<size_t>(index) >= samples_.size())
            return kBadValue;
        const rich::Sample& kept = samples_[static_cast<size_t>(index)];
        sample->name = kept.name;
        sample->file = UniqueFd(::dup(kept.file.get()));
        sample->points = kept.points;
        sample->origin = kept.origin;
        return kOk;
    }
    status_t lists(const CallerInfo&, const std::vector<int32_t>& values, const std::vector<bool>&,
                   const std::vector<std::vector<String16>>&,
                   const std::optional<std::vector<rich::Point>>&, int64_t* total,
                   std::optional<String16>*) override {
        *total = 0;
        for (const int32_t value : values)
            *total += value;
        return kOk;
    }
    status_t readFile(const CallerInfo&, UniqueFd file, Bytes* content, UniqueFd* again) override {
        char buffer[64];
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0)
            return kBadValue;
        content->assign(buffer, buffer + got);
        *again = std::move(file);  // the same pipe, back to its sender
        return kOk;
    }
    status_t watch(const CallerInfo&, const rich::WatcherProxy& watcher) override {
        std::lock_guard lock(mutex_);
        watchers_.push_back(watcher);
        return kOk;
    }
    // Forgets that watcher (a reference passed again is the one held already), or every one.
    status_t unwatch(const CallerInfo&, const rich::WatcherProxy& watcher) override {
        std::lock_guard lock(mutex_);
        if (watcher) {
            std::erase(watchers_, watcher);
        } else {
            watchers_.clear();
        }
        return kOk;
    }
    status_t poke(const CallerInfo&, const String16& reason) override {
        std::lock_guard lock(mutex_);
        reasons_.push_back(reason);
        return kOk;
    }
    status_t whoCalls(const CallerInfo& caller, int32_t* pid, uint32_t* uid) override {
        *pid = caller.pid;
        *uid = caller.uid;
        return kOk;
    }
    status_t self(const CallerInfo&, rich::StoreProxy* store) override {
        *store = sp<rich::StoreService>(this);  // counted in the object itself
        return kOk;
    }
    status_t optionalBlob(const CallerInfo&, const std::optional<Bytes>& blob,
                          std::optional<Bytes>* blob2) override {
        *blob2 = blob;
        return kOk;
    }
    status_t sleep(const CallerInfo&, int32_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return kOk;
    }
    status_t pokes(const CallerInfo&, std::vector<String16>* reasons) override {
        std::lock_guard lock(mutex_);
        *reasons = reasons_;
        return kOk;
    }

  private:
    // Guards the three vectors below.
    std::mutex mutex_;
    std::vector<rich::Sample> samples_;
    std::vector<rich::WatcherProxy> watchers_;
    std::vector<String16> reasons_;
};

}  // namespace
}  // namespace velorin::e2e

int main(int argc, char** argv) {
    using namespace velorin;
    if (argc != 2) {
        std::fprintf(stderr, "usage: velorin-e2e-store NAME\n");
        return 2;
    }
    catchTerminationSignals();
    // A sleeping call holds one thread; the others go on answering.
    if (setHandlerThreads(2) != kOk)
        return 1;
    const sp<ServiceManager> manager = defaultServiceManager();
    // The null test must come first, as it keeps the call off an absent manager; both failures
    // share one message.
    if (!manager || manager->registerService(String16(argv[1]), sp<e2e::Store>::make()) != kOk) {
        std::fprintf(stderr, "velorin-e2e-store: cannot register %s\n", argv[1]);
        return 1;
    }
    return joinServiceLoop();
}

// velorin-py-store-client NAME COMMAND [ARG]: a C++ client of the Store of tests/idl/rich.vif on
// its generated proxy, for the Python tests of services written in Python. It prints what the
// service answered, one item a line, or "status: NAME" when the call failed.
//   echo             echo with fixed values of every kind
//   put NAME         put a sample named NAME with a pipe's read end, then get it back
//   read-file TEXT   readFile of a pipe holding TEXT; prints the content and what the
//                    descriptor handed back still reads
//   watch NAME       watch with a callback of this process, then put NAME; prints the notice
//   sleep MS LIMIT   sleep(MS) with a time limit of LIMIT ms
//   time N           N calls of echo, after 100 to warm up; prints the mean round trip in ns
//                    (for bench/python_round_trip.py)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "rich.h"
#include "velorin/ipc.h"
#include "velorin/service.h"

namespace {

namespace rich = velorin::test::rich;
using velorin::kOk;
using velorin::status_t;

std::string utf8(const velorin::String16& text) {
    std::string out;
    for (const char16_t unit : text.view())
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    return out;
}

int failed(status_t status) {
    std::printf("status: %s\n", velorin::statusName(status));
    return 0;
}

class Watcher : public rich::WatcherService {
  public:
    std::string wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !seen_.empty(); });
        return seen_;
    }

  protected:
    status_t changed(const velorin::CallerInfo&, const velorin::String16& name,
                     int64_t value) override {
        std::lock_guard lock(mutex_);
        seen_ = utf8(name) + " " + std::to_string(value);
        changed_.notify_all();
        return kOk;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string seen_;
};

// What echo gives back.
struct Echoed {
    bool flag = false;
    int32_t small = 0;
    int64_t large = 0;
    uint32_t positive = 0;
    uint64_t huge = 0;
    double ratio = 0;
    velorin::String16 name;
    std::vector<uint8_t> blob;
};

// echo of values of every kind, at the edges of their ranges, with `name` and `blob`.
status_t echo(const rich::StoreProxy& store, const velorin::String16& name,
              const std::vector<uint8_t>& blob, Echoed* got) {
    return store.echo(true, -7, -(int64_t{1} << 40), 4000000000u, uint64_t{1} << 63, 0.25, name,
                      blob, &got->flag, &got->small, &got->large, &got->positive, &got->huge,
                      &got->ratio, &got->name, &got->blob);
}

velorin::UniqueFd pipeHolding(const std::string& text) {
    int ends[2];
    if (::pipe(ends) != 0)
        std::exit(1);
    velorin::UniqueFd reader(ends[0]);
    const velorin::UniqueFd writer(ends[1]);
    if (::write(writer.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::exit(1);
    return reader;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: velorin-py-store-client NAME COMMAND [ARG...]\n");
        return 2;
    }
    const velorin::sp<velorin::ServiceManager> manager = velorin::defaultServiceManager();
    if (!manager)
        return failed(velorin::kNoServiceManager);
    const rich::StoreProxy store(manager->findService(velorin::String16(argv[1])));
    const std::string_view command = argv[2];
    const std::string argument = argc > 3 ? argv[3] : "";
    if (command == "echo") {
        Echoed got;
        if (const status_t status = echo(store, velorin::String16("from C++"), {1, 2, 3}, &got);
            status != kOk)
            return failed(status);
        std::printf("%d\n%d\n%lld\n%u\n%llu\n%g\n%s\n%zu\n", got.flag ? 1 : 0, got.small,
                    static_cast<long long>(got.large), got.positive,
                    static_cast<unsigned long long>(got.huge), got.ratio, utf8(got.name).c_str(),
                    got.blob.size());
    } else if (command == "put") {
        rich::Sample sample;
        sample.name = velorin::String16(argument);
        sample.file = pipeHolding("in the sample");
        sample.points = {{1, 2}, {3, 4}};
        sample.origin = rich::Point{5, 6};
        int32_t count = 0;
        if (const status_t status = store.put(sample, &count); status != kOk)
            return failed(status);
        rich::Sample back;
        if (const status_t status = store.get(count - 1, &back); status != kOk)
            return failed(status);
        char buffer[64] = {};
        const ssize_t got = ::read(back.file.get(), buffer, sizeof buffer - 1);
        std::printf("%d\n%s\n%zu\n%s\n%s\n", count, utf8(back.name).c_str(), back.points.size(),
                    back.origin ? "origin" : "no origin", got > 0 ? buffer : "");
    } else if (command == "read-file") {
        std::vector<uint8_t> content;
        velorin::UniqueFd again;
        if (const status_t status = store.readFile(pipeHolding(argument), &content, &again);
            status != kOk)
            return failed(status);
        std::printf("%s\n%s\n", std::string(content.begin(), content.end()).c_str(),
                    again.valid() ? "descriptor" : "none");
    } else if (command == "watch") {
        const auto watcher = velorin::sp<Watcher>::make();
        if (const status_t status = store.watch(watcher); status != kOk)
            return failed(status);
        rich::Sample sample;
        sample.name = velorin::String16(argument);
        sample.file = pipeHolding("x");
        int32_t count = 0;
        if (const status_t status = store.put(sample, &count); status != kOk)
            return failed(status);
        std::printf("%s\n", watcher->wait().c_str());
    } else if (command == "time") {
        const long calls = std::atol(argument.c_str());
        const velorin::String16 text("round trip");
        const std::vector<uint8_t> bytes = {1, 2, 3, 4};
        Echoed got;
        const auto once = [&] { return echo(store, text, bytes, &got); };
        for (int i = 0; i < 100; ++i) {
            if (const status_t status = once(); status != kOk)
                return failed(status);
        }
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < calls; ++i) {
            if (const status_t status = once(); status != kOk)
                return failed(status);
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        std::printf("%lld\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count() /
                        std::max(calls, 1L)));
    } else if (command == "sleep" && argc == 5) {
        const status_t status =
            store.sleep(std::atoi(argv[3]), std::chrono::milliseconds(std::atoi(argv[4])));
        return status == kOk ? (std::printf("ok\n"), 0) : failed(status);
    } else {
        std::fprintf(stderr, "velorin-py-store-client: unknown command\n");
        return 2;
    }
    return 0;
}

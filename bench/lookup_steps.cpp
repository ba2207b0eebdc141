// velorin-lookup-steps PREFIX COUNT: the steps of a listing, each timed on its own against a
// running service manager (VELORIN_SERVICE_MANAGER) that holds COUNT names PREFIX000000,
// PREFIX000001 and so on, as bench/compare starts them. Prints one line per step, its name, a tab
// and its cost in µs per name: the median of five rounds over every name.
//
// A step that makes a connection costs what a step that makes none does, plus the connection:
// "lookup" against "lookup of a missing name", and "lookup and query" against "lookup of a
// missing name and query on a held connection", which is what the listing would cost were there
// no connection to make.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/service_manager.h"
#include "velorin/string16.h"

namespace {

using namespace velorin;

constexpr int kRounds = 5;

bool queryToken(const sp<IBinder>& object) {
    Parcel data;
    Parcel reply;
    return object && object->invoke(kTokenQueryCode, data, &reply, 0) == kOk;
}

// The median over kRounds of the mean cost of `step` over every name, in µs.
double perName(size_t count, const std::function<bool(size_t)>& step) {
    std::array<double, kRounds> rounds{};
    for (double& round : rounds) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i) {
            if (!step(i)) {
                std::fprintf(stderr, "velorin-lookup-steps: a step failed\n");
                std::exit(1);
            }
        }
        const std::chrono::duration<double, std::micro> spent =
            std::chrono::steady_clock::now() - start;
        round = spent.count() / static_cast<double>(count);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[kRounds / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (count <= 0) {
        std::fprintf(stderr, "usage: velorin-lookup-steps PREFIX COUNT\n");
        return 2;
    }
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        std::fprintf(stderr, "velorin-lookup-steps: no service manager\n");
        return 1;
    }
    std::vector<String16> names;
    for (long i = 0; i < count; ++i) {
        char name[256];
        std::snprintf(name, sizeof(name), "%s%06ld", argv[1], i);
        names.emplace_back(name);
    }
    const String16 missing("velorin.lookup-steps.missing");
    // Claimed at once: a reference that is first called after thousands of later lookups of
    // its process by the same user would find its ticket gone (only the newest are kept).
    const sp<IBinder> held = manager->findService(names.front());
    if (!queryToken(held)) {
        std::fprintf(stderr, "velorin-lookup-steps: no first query\n");
        return 1;
    }
    const auto size = static_cast<size_t>(count);

    const auto lookUp = [&](size_t i) { return manager->findService(names[i]) != nullptr; };
    const auto lookUpMissing = [&](size_t) {
        status_t status = kOk;
        return manager->findService(missing, &status) == nullptr && status == kOk;
    };
    const auto lookUpAndQuery = [&](size_t i) {
        return queryToken(manager->findService(names[i]));
    };
    const auto queryHeld = [&](size_t) { return queryToken(held); };
    const auto lookUpMissingAndQueryHeld = [&](size_t i) {
        return lookUpMissing(i) && queryHeld(i);
    };

    const struct {
        const char* name;
        std::function<bool(size_t)> step;
    } steps[] = {
        {"lookup", lookUp},
        {"lookup of a missing name", lookUpMissing},
        {"query on a held connection", queryHeld},
        {"lookup and query", lookUpAndQuery},
        {"lookup of a missing name and query on a held connection", lookUpMissingAndQueryHeld},
    };
    for (const auto& step : steps) {
        std::printf("%s\t%.1f\n", step.name, perName(size, step.step));
    }
    return 0;
}

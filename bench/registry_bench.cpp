// The service manager's registry: a lookup by name, and one page of a listing, as the registry
// grows.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <vector>

#include "account_rules.h"
#include "registry.h"

namespace velorin::bench {
namespace {

using servicemanager::daemonAccountRules;
using servicemanager::Registrant;
using servicemanager::Registry;
using servicemanager::UserAccounts;

std::vector<String16> namesOf(size_t count) {
    std::vector<String16> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "bench.service.%06zu", i);
        names.emplace_back(name);
    }
    return names;
}

// Registers every name; false, with the benchmark skipped, when the registry refuses one.
bool fill(benchmark::State& state, Registry& registry, const std::vector<String16>& names) {
    std::optional<servicemanager::Registration> replaced;
    servicemanager::RegistrationId id = 1;
    for (const String16& name : names) {
        if (registry.add(name, servicemanager::Registration{id++, Registrant{1000, 1}},
                         &replaced) != kOk) {
            state.SkipWithError("could not fill the registry");
            return false;
        }
    }
    return true;
}

void BM_RegistryFind(benchmark::State& state) {
    const std::vector<String16> names = namesOf(static_cast<size_t>(state.range(0)));
    UserAccounts accounts(daemonAccountRules(SIZE_MAX));
    Registry registry(accounts);
    if (!fill(state, registry, names)) {
        return;
    }
    // A prime stride visits every name (N is never a multiple of it), so that lookups do not all
    // hit the same few nodes.
    constexpr size_t kStride = 7919;
    size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.find(names[index]));
        index = (index + kStride) % names.size();
    }
}

void BM_RegistryListPage(benchmark::State& state) {
    const std::vector<String16> names = namesOf(static_cast<size_t>(state.range(0)));
    UserAccounts accounts(daemonAccountRules(SIZE_MAX));
    Registry registry(accounts);
    if (!fill(state, registry, names)) {
        return;
    }
    size_t listed = 0;
    for (auto _ : state) {
        const Registry::Page page = registry.list(std::nullopt);
        listed += page.names.size();
        benchmark::DoNotOptimize(page.names.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(listed));
}

BENCHMARK(BM_RegistryFind)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RegistryListPage)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace velorin::bench

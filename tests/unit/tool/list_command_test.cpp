// `service list` over more names than one lookup request holds.
#include "list_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tool_fakes.h"

namespace service_tool {
namespace {

using fakes::CaptureOutput;
using fakes::FakeServiceManager;

// Records the names of each findServices request.
class BatchingServiceManager : public FakeServiceManager {
  public:
    velorin::Vector<velorin::sp<velorin::IBinder>> findServices(
        const velorin::Vector<velorin::String16>& names) override {
        requests.emplace_back(names.begin(), names.end());
        return ServiceManager::findServices(names);
    }

    std::vector<std::vector<velorin::String16>> requests;
};

TEST(ListCommandTest, LooksNamesUpInWindowsAndListsThemAllInOrder) {
    // Past two window boundaries, with a listed name that no longer resolves in the middle.
    constexpr int kNames = 70;
    auto manager = velorin::sp<BatchingServiceManager>::make();
    std::string expected = "Found " + std::to_string(kNames + 1) + " services:\n";
    for (int i = 0; i < kNames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "svc.%03d", i);
        manager->add(name, i % 2 == 0 ? "velorin.test.IEven" : "");
        if (i == 40) {
            manager->listed.emplace_back("svc.040.ghost");
        }
    }
    for (size_t i = 0; i < manager->listed.size(); ++i) {
        const velorin::String8 name(manager->listed[i]);
        const auto found = manager->services.find(manager->listed[i]);
        const std::string token =
            found == manager->services.end() ? "" : velorin::String8(found->second->token).c_str();
        expected += std::to_string(i) + "\t" + name.c_str() + ": [" + token + "]\n";
    }

    CaptureOutput out;
    CaptureOutput err;
    runList(*manager, Console{out, err});
    EXPECT_EQ(out.text, expected);
    EXPECT_EQ(err.text, "");

    // Every listed name was looked up once, in order, a bounded window at a time.
    std::vector<velorin::String16> requested;
    for (const auto& request : manager->requests) {
        EXPECT_GE(request.size(), 1u);
        EXPECT_LE(request.size(), 32u);
        requested.insert(requested.end(), request.begin(), request.end());
    }
    EXPECT_EQ(requested, manager->listed);
    EXPECT_GT(manager->requests.size(), 2u);
    for (const auto& [name, service] : manager->services) {
        ASSERT_EQ(service->transactions.size(), 1u);
        EXPECT_EQ(service->transactions[0].code, velorin::kTokenQueryCode);
    }
}

}  // namespace
}  // namespace service_tool

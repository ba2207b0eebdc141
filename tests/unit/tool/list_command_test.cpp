// `service list`: one lookup per line, at its line, and what a failing service manager leaves.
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

// Notes, at each lookup, what the listing had written by then and how many references to the
// services the tool still held.
class WatchingServiceManager : public FakeServiceManager {
  public:
    // State at the moment of one lookup, before that lookup has had any effect.
    struct Lookup {
        velorin::String16 name;
        std::string writtenBefore;
        int heldReferences;
    };

    // Keeps a reference, so the capture has to outlive the manager; the test declares it first.
    explicit WatchingServiceManager(const CaptureOutput& out) : out_(out) {}

    velorin::sp<velorin::IBinder> findService(const velorin::String16& name,
                                              velorin::status_t* status = nullptr) override {
        // Recorded before the base class looks the name up, so the reference it hands back is not
        // counted.
        seen.push_back({name, out_.text, heldReferences()});
        return FakeServiceManager::findService(name, status);
    }

    // Beyond the registry's own.
    int heldReferences() const {
        int held = 0;
        for (const auto& [name, service] : services) {
            // The map holds one reference of its own to each service, hence the subtraction. A
            // pointer that a test kept from add would be counted as well, so the test below
            // discards it.
            held += service->strongCount() - 1;
        }
        return held;
    }

    std::vector<Lookup> seen;

  private:
    const CaptureOutput& out_;
};

TEST(ListCommandTest, LooksEachNameUpAtItsLineAndHoldsNoReferenceBeyondIt) {
    // More names than any batch a service manager might take, with a listed name that no longer
    // resolves in the middle.
    constexpr int kNames = 70;
    CaptureOutput out;
    CaptureOutput err;
    auto manager = velorin::sp<WatchingServiceManager>::make(out);
    for (int i = 0; i < kNames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "svc.%03d", i);
        // Odd numbers get an empty token, so both kinds of line alternate.
        manager->add(name, i % 2 == 0 ? "velorin.test.IEven" : "");
        // Lands at index 41, after svc.040, which makes 71 listed names for 70 services.
        if (i == 40) {
            manager->listed.emplace_back("svc.040.ghost");
        }
    }
    // The header is lines[0], so the line for listed[i] is lines[i + 1].
    std::vector<std::string> lines = {"Found " + std::to_string(kNames + 1) + " services:\n"};
    for (size_t i = 0; i < manager->listed.size(); ++i) {
        const velorin::String8 name(manager->listed[i]);
        // Reads the fake's map directly; going through findService would add to the records that
        // the test checks.
        const auto found = manager->services.find(manager->listed[i]);
        const std::string token =
            found == manager->services.end() ? "" : velorin::String8(found->second->token).c_str();
        lines.push_back(std::to_string(i) + "\t" + name.c_str() + ": [" + token + "]\n");
    }

    const CommandResult result = runList(*manager, Console{out, err});

    std::string expected;
    ASSERT_EQ(manager->seen.size(), manager->listed.size());
    for (size_t i = 0; i < manager->seen.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        // At lookup i this holds the header and the lines of the i names before it: the header
        // alone for i = 0, the header and one line for i = 1.
        expected += lines[i];
        EXPECT_EQ(manager->seen[i].name, manager->listed[i]);
        EXPECT_EQ(manager->seen[i].writtenBefore, expected)
            << "the lookup comes after the line before and before anything of its own";
        // The service of the line before must already be released when the next name is looked up.
        EXPECT_EQ(manager->seen[i].heldReferences, 0);
    }
    // The last line is written after the last lookup, so the loop has not added it.
    expected += lines.back();
    EXPECT_EQ(out.text, expected);
    EXPECT_EQ(err.text, "");
    EXPECT_EQ(result.exitStatus, kExitSuccess);
    EXPECT_EQ(manager->heldReferences(), 0);
    EXPECT_EQ(manager->enumerations, 1);
    for (const auto& [name, service] : manager->services) {
        ASSERT_EQ(service->transactions.size(), 1u);
        EXPECT_EQ(service->transactions[0].code, velorin::kTokenQueryCode);
    }
}

TEST(ListCommandTest, FailedLookupsLeaveTheirLinesEmptyAndOneDiagnosticEndsTheListing) {
    auto manager = velorin::sp<FakeServiceManager>::make();
    const auto first = manager->add("a.first", "velorin.test.IFirst");
    const auto cut = manager->add("b.cut", "velorin.test.ICut");
    manager->add("c.after", "velorin.test.IAfter");
    const auto refused = manager->add("d.refused", "velorin.test.IRefused");
    // Two failures with different statuses: the diagnostic counts both but names the first, dead
    // object, and not limit exceeded.
    manager->lookupFailures[velorin::String16("b.cut")] = velorin::kDeadObject;
    manager->lookupFailures[velorin::String16("d.refused")] = velorin::kLimitExceeded;
    // Both streams in one, to show the order in which they were written.
    CaptureOutput both;

    const CommandResult result = runList(*manager, Console{both, both});

    EXPECT_EQ(both.text,
              "Found 4 services:\n"
              "0\ta.first: [velorin.test.IFirst]\n"
              "1\tb.cut: []\n"
              "2\tc.after: [velorin.test.IAfter]\n"
              "3\td.refused: []\n"
              "service: lookup of 2 of the listed services failed: dead object (-3)\n");
    EXPECT_EQ(result.exitStatus, kExitNoServiceManager);
    EXPECT_FALSE(result.showUsage);
    EXPECT_EQ(first->transactions.size(), 1u);
    // A failed lookup gives no object to query, so these two services see no transaction, while
    // c.after between them is still listed with its token.
    EXPECT_TRUE(cut->transactions.empty());
    EXPECT_TRUE(refused->transactions.empty());
}

TEST(ListCommandTest, AFailedEnumerationListsNothing) {
    auto manager = velorin::sp<FakeServiceManager>::make();
    const auto service = manager->add("a.service", "velorin.test.IService");
    manager->enumerationFailure = velorin::kProtocolError;
    CaptureOutput out;
    CaptureOutput err;

    const CommandResult result = runList(*manager, Console{out, err});

    // Without the names there is no count to print, so even the "Found" line is missing.
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(err.text, "service: listing services failed: protocol error (-14)\n");
    EXPECT_EQ(result.exitStatus, kExitNoServiceManager);
    EXPECT_FALSE(result.showUsage);
    EXPECT_EQ(manager->lookups, 0);
    EXPECT_TRUE(service->transactions.empty());
}

}  // namespace
}  // namespace service_tool

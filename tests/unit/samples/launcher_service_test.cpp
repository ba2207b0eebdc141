/*
 * Checks the one line of text that the launcher sample makes from a launch record, and the records
 * it refuses. record() builds a complete request from the fields that vary, and expectCalls
 * compares the reply with the expected line byte for byte.
 */
#include "launcher_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sample_test_util.h"

namespace samples::testing {
namespace {

constexpr uint32_t kLaunch = LauncherService::kLaunch;

// The launch record: action, data, type, flags, component, then the reserved 0 and -1.
Items record(Item action, Item data, Item type, int32_t flags, Item component) {
    // The last two items are fixed here, so the cases with missing or wrong reserved words spell
    // out their items instead.
    return {std::move(action),    std::move(data), std::move(type), i32(flags),
            std::move(component), i32(0),          i32(-1)};
}

// A lone dash stands for an absent field, so a field whose text is a dash comes out as \x2d, while
// "--" stays as it is and an empty string leaves nothing after the equals sign. Spaces, control
// characters and backslashes become \x and two hex digits, as a newline (10) becomes \x0a, so the
// reply remains one line with spaces between its fields alone.
TEST(LauncherServiceTest, SummarizesTheRecordInOneLine) {
    // Flags print as unsigned hex, so -1 gives 0xffffffff. The component with a NUL in it is built
    // with an explicit length of 4, since a plain literal would end at the NUL.
    const Call calls[] = {
        {"every field",
         kLaunch,
         record(s16(u"view"), s16(u"file:///a"), s16(u"text/plain"), 0x10, s16(u"viewer/.Main")),
         kOk,
         {s16(u"launch action=view data=file:///a type=text/plain flags=0x10 "
              u"component=viewer/.Main")}},
        {"absent fields",
         kLaunch,
         record(s16(u"view"), s16(u"file:///a"), absent(), 0x10, absent()),
         kOk,
         {s16(u"launch action=view data=file:///a type=- flags=0x10 component=-")}},
        {"nothing but flags",
         kLaunch,
         record(absent(), absent(), absent(), 0, absent()),
         kOk,
         {s16(u"launch action=- data=- type=- flags=0x0 component=-")}},
        {"every flag",
         kLaunch,
         record(absent(), absent(), absent(), -1, absent()),
         kOk,
         {s16(u"launch action=- data=- type=- flags=0xffffffff component=-")}},
        {"empty and dash values",
         kLaunch,
         record(s16(u""), s16(u"-"), s16(u"--"), 1, absent()),
         kOk,
         {s16(u"launch action= data=\\x2d type=-- flags=0x1 component=-")}},
        {"characters that would break the line",
         kLaunch,
         record(s16(u"a b"), s16(u"x\ny\tz"), s16(u"c:\\d"), 2,
                s16(std::u16string(u"n\0l\x7f", 4))),
         kOk,
         {s16(u"launch action=a\\x20b data=x\\x0ay\\x09z type=c:\\x5cd flags=0x2 "
              u"component=n\\x00l\\x7f")}},
        {"text beyond ASCII as it is",
         kLaunch,
         record(s16(u"\u00e9dit"), absent(), s16(u"\u65e5\u672c"), 0, absent()),
         kOk,
         {s16(u"launch action=\u00e9dit data=- type=\u65e5\u672c flags=0x0 component=-")}},
    };
    expectCalls(*sp<LauncherService>::make(), calls);
}

TEST(LauncherServiceTest, RefusesWhatIsNotALaunchRecord) {
    // A field of this length is accepted and appears whole in the reply; one unit more is
    // kTooLarge.
    const std::u16string longest(LauncherService::kMaxFieldUnits, u'a');
    // The last row sends a bare length with no text and no further items. It expects kTooLarge
    // rather than kNotEnoughData, so the length has to be judged before the text is looked for.
    const Call calls[] = {
        {"no items", kLaunch, {}, kNotEnoughData},
        {"no reserved words",
         kLaunch,
         {absent(), absent(), absent(), i32(0), absent()},
         kNotEnoughData},
        {"one reserved word",
         kLaunch,
         {absent(), absent(), absent(), i32(0), absent(), i32(0)},
         kNotEnoughData},
        {"first reserved word not 0",
         kLaunch,
         {absent(), absent(), absent(), i32(0), absent(), i32(1), i32(-1)},
         kBadValue},
        {"second reserved word not -1",
         kLaunch,
         {absent(), absent(), absent(), i32(0), absent(), i32(0), i32(0)},
         kBadValue},
        {"an item after the record",
         kLaunch,
         {absent(), absent(), absent(), i32(0), absent(), i32(0), i32(-1), i32(0)},
         kBadValue},
        {"a negative length other than -1",
         kLaunch,
         {i32(-2), absent(), absent(), i32(0), absent(), i32(0), i32(-1)},
         kBadValue},
        {"a field at its longest",
         kLaunch,
         record(s16(longest), absent(), absent(), 0, absent()),
         kOk,
         {s16(u"launch action=" + longest + u" data=- type=- flags=0x0 component=-")}},
        {"a field too long", kLaunch, record(absent(), absent(), s16(longest + u"a"), 0, absent()),
         kTooLarge},
        {"a length too long, no text",
         kLaunch,
         {i32(static_cast<int32_t>(LauncherService::kMaxFieldUnits + 1))},
         kTooLarge},
    };
    expectCalls(*sp<LauncherService>::make(), calls);
}

}  // namespace
}  // namespace samples::testing

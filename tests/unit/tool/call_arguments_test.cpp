/*
 * Checks how the words after a call's code become parcel contents, and how decimal text becomes a
 * 32-bit integer. Each row of the main table gives words, the items they should append and the
 * diagnostic expected, if there is one. The parameterized test runs writeCallArguments on the
 * words, builds a second parcel from the items, and compares the two byte for byte. A separate
 * table covers parseDecimal32.
 */
#include "call_arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tool_fakes.h"

namespace service_tool {
namespace {

using fakes::Args;
using fakes::bytesOf;
using fakes::CaptureOutput;

// One expected item of the send parcel.
struct Item {
    enum Kind { kInt, kString, kNullReference } kind;
    int32_t value = 0;
    // Borrowed, not copied, so it has to outlive the item; the tables pass string literals.
    const char* text = nullptr;
};

Item i32(int32_t value) {
    return {Item::kInt, value, nullptr};
}
Item s16(const char* text) {
    return {Item::kString, 0, text};
}
Item nullReference() {
    return {Item::kNullReference, 0, nullptr};
}
// An absent string is expected as the lone int32 -1, which differs from an empty string: s16("")
// goes through writeString16.
Item stringOrNull(const char* text) {
    return text != nullptr ? s16(text) : i32(-1);
}

std::vector<Item> intent(const char* action, const char* data, const char* type,
                         int32_t launchFlags, const char* component) {
    // The order is fixed however the words were ordered. With action A, flags 16 and component B
    // the items are "A", -1, -1, 16, "B", 0, -1; the closing 0 and -1 do not depend on any key.
    return {stringOrNull(action),
            stringOrNull(data),
            stringOrNull(type),
            i32(launchFlags),
            stringOrNull(component),
            i32(0),
            i32(-1)};
}
std::vector<Item> defaultIntent() {
    return intent(nullptr, nullptr, nullptr, 0, nullptr);
}

// Uses the parcel's own writers, so the comparison shows which items were written and in what
// order, but not whether their encoding is right.
velorin::Parcel build(const std::vector<Item>& items) {
    velorin::Parcel parcel;
    for (const Item& item : items) {
        switch (item.kind) {
            case Item::kInt:
                parcel.writeInt32(item.value);
                break;
            case Item::kString:
                parcel.writeString16(velorin::String16(item.text));
                break;
            case Item::kNullReference:
                parcel.writeStrongBinder(nullptr);
                break;
        }
    }
    return parcel;
}

struct MarshallingCase {
    const char* name;
    std::vector<std::string> words;  // after CODE
    // On an error these are the items completed before the offending word, which stay in the
    // parcel.
    std::vector<Item> items;         // appended after the interface token
    const char* diagnostic;          // null: no argument error
};

const std::vector<MarshallingCase>& marshallingCases() {
    // An intent takes the words that follow as keys, even i32 and intent, until the words end or
    // one has no text besides '='; that word is then read as an argument and reported as unknown.
    // A run of '=' separates once, so action==A and action=A=B both give A. A key repeated without
    // a value clears the earlier one: launchFlags=5 then launchFlags= gives 0.
    static const std::vector<MarshallingCase> cases = {
        {"NoArguments", {}, {}, nullptr},
        {"EachFormInOrder",
         {"i32", "7", "s16", "hi", "null"},
         {i32(7), s16("hi"), nullReference()},
         nullptr},
        {"TwoNullReferences", {"null", "null"}, {nullReference(), nullReference()}, nullptr},
        {"IntegerNotANumber", {"i32", "abc"}, {i32(0)}, nullptr},
        {"IntegerLeadingDigits", {"i32", "12ab"}, {i32(12)}, nullptr},
        {"IntegerNegative", {"i32", "-1"}, {i32(-1)}, nullptr},
        {"IntegerWrapsAround", {"i32", "4294967296"}, {i32(0)}, nullptr},
        {"EmptyStringIsAString", {"s16", ""}, {s16("")}, nullptr},
        {"Utf8String", {"s16", "gr\xc3\xbc\xc3\x9f"}, {s16("gr\xc3\xbc\xc3\x9f")}, nullptr},
        {"IntentAlone", {"intent"}, defaultIntent(), nullptr},
        {"IntentFields",
         {"intent", "action=A", "launchFlags=16", "component=B"},
         intent("A", nullptr, nullptr, 16, "B"),
         nullptr},
        {"IntentEveryKey",
         {"intent", "type=T", "data=D", "component=C", "launchFlags=-3", "action=A"},
         intent("A", "D", "T", -3, "C"),
         nullptr},
        {"IntentKeyAgainWithoutValue", {"intent", "action=A", "action="}, defaultIntent(), nullptr},
        {"IntentKeyAlone", {"intent", "action"}, defaultIntent(), nullptr},
        {"IntentValueEndsAtEquals",
         {"intent", "action=A=B"},
         intent("A", nullptr, nullptr, 0, nullptr),
         nullptr},
        {"IntentEqualsRun",
         {"intent", "action==A"},
         intent("A", nullptr, nullptr, 0, nullptr),
         nullptr},
        {"IntentLeadingEquals", {"intent", "=action"}, defaultIntent(), nullptr},
        {"IntentTakesArgumentKeywords",
         {"intent", "action=A", "i32", "5"},
         intent("A", nullptr, nullptr, 0, nullptr),
         nullptr},
        {"IntentSecondIntentIsAKey",
         {"intent", "action=A", "intent"},
         intent("A", nullptr, nullptr, 0, nullptr),
         nullptr},
        {"IntentLaunchFlagsWithoutValue", {"intent", "launchFlags"}, defaultIntent(), nullptr},
        {"IntentLaunchFlagsEmptyValue",
         {"intent", "launchFlags=5", "launchFlags="},
         defaultIntent(),
         nullptr},
        {"IntentLaunchFlagsWrapAround",
         {"intent", "launchFlags=4294967295"},
         intent(nullptr, nullptr, nullptr, -1, nullptr),
         nullptr},
        {"IntentCategoriesIgnored", {"intent", "categories=x,y"}, defaultIntent(), nullptr},
        {"IntentThenEmptyWord",
         {"intent", "action=A", "", "i32", "1"},
         intent("A", nullptr, nullptr, 0, nullptr),
         "service: unknown option \n"},
        {"IntentThenLoneEquals", {"intent", "="}, defaultIntent(), "service: unknown option =\n"},
        {"KeywordsAreCaseSensitive", {"I32", "1"}, {}, "service: unknown option I32\n"},
        {"UnknownWordStopsTheLoop",
         {"null", "bogus", "null"},
         {nullReference()},
         "service: unknown option bogus\n"},
        {"IntegerMissing",
         {"s16", "x", "i32"},
         {s16("x")},
         "service: no integer supplied for 'i32'\n"},
        {"StringMissing", {"i32", "1", "s16"}, {i32(1)}, "service: no string supplied for 's16'\n"},
    };
    return cases;
}

// A failure report shows the case's words as typed instead of the bytes of the struct.
void PrintTo(const MarshallingCase& c, std::ostream* out) {
    *out << c.name << ":";
    // gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
    // MarshallingCase.
    for (const std::string& word : c.words) {
        *out << " '" << word << "'";
    }
}

class MarshallingTest : public ::testing::TestWithParam<MarshallingCase> {};

TEST_P(MarshallingTest, AppendsItemsAndReportsErrors) {
    const MarshallingCase& c = GetParam();
    Args args(c.words);
    // getopt's index is global to the process, so each case sets it back to the start. The words
    // given to Args begin with the first argument, with no program name or CODE ahead of them.
    optind = 0;
    velorin::Parcel parcel;
    CaptureOutput err;

    const bool argumentError = writeCallArguments(parcel, args.argc(), args.argv(), err);

    EXPECT_EQ(argumentError, c.diagnostic != nullptr);
    EXPECT_EQ(err.text, c.diagnostic != nullptr ? c.diagnostic : "");
    EXPECT_EQ(bytesOf(parcel), bytesOf(build(c.items)));
}

// The row's name becomes part of the test's name, so it must be unique and made of characters that
// gtest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(CallArguments, MarshallingTest, ::testing::ValuesIn(marshallingCases()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ParseDecimal32Test, ReadsLikeAtoiAndWrapsModulo2To32) {
    // Reading skips leading white space, takes a sign directly before the digits and stops at the
    // first other character; without digits the result is 0. Overflow keeps the low 32 bits:
    // 2147483648 becomes INT32_MIN, and 10^20 - 1 leaves 1661992959.
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {" \t\n42", 42},
        {"+7", 7},
        {"-1", -1},
        {"7up", 7},
        {"0x10", 0},
        {"- 5", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MIN},
        {"4294967295", -1},
        {"4294967296", 0},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MAX},
        {"99999999999999999999", 1661992959},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDecimal32(c.text), c.expected) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace service_tool

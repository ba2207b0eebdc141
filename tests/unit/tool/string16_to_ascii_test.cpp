#include "string16_to_ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace service_tool {
namespace {

TEST(String16ToAsciiTest, KeepsAsciiDropsZeroAndMarksTheRest) {
    using namespace std::string_view_literals;
    const struct {
        std::u16string_view text;
        std::string_view expected;
    } cases[] = {
        {u"", ""},
        {u"velorin.test.ITestService", "velorin.test.ITestService"},
        {u"\x01\t\x7F", "\x01\t\x7F"},
        {u"a\0b\0"sv, "ab"},
        {u"\0"sv, ""},
        {u"\x80\xFF\x100\xFFFF", "????"},
        {u"caf\xE9", "caf?"},
        {u"x\xD83D\xDE00y", "x??y"},  // a surrogate pair is two code units
        {u"\xDC00", "?"},             // an unpaired surrogate is one
    };
    for (const auto& c : cases) {
        const velorin::String8 ascii = string16ToAscii(velorin::String16(c.text));
        EXPECT_EQ(ascii.view(), c.expected) << "case \"" << c.expected << '"';
    }
}

}  // namespace
}  // namespace service_tool

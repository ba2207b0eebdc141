#include "string16_to_ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace service_tool {
namespace {

TEST(String16ToAsciiTest, KeepsPrintableAsciiDropsZeroAndMarksTheRest) {
    using namespace std::string_view_literals;
    const struct {
        std::u16string_view text;
        std::string_view expected;
    } cases[] = {
        {u"", ""},
        {u"velorin.test.ITestService", "velorin.test.ITestService"},
        {u" ~", " ~"},
        {u"\x01\t\x7F", "???"},
        {u"\x1F\x20\x7E\x7F", "? ~?"},
        // A terminal's title, a bell, a return over the line and a forged line of the listing.
        {u"a\x1B]0;owned\x07"
         u"b\rc\nFound 0 services:",
         "a?]0;owned?b?c?Found 0 services:"},
        {u"\x1B[2J\x9B"
         u"2J",
         "?[2J?2J"},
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

/*
 * Pins down how text converts between UTF-8 and UTF-16, how null pointers are taken, and how
 * UTF-16 strings hash. Two tables drive the decoding tests through one shared helper. The
 * well-formed table is also run back to UTF-8; the ill-formed one is not, because a replacement
 * character no longer tells which bytes it stood for.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_set>

#include "velorin/string16.h"
#include "velorin/string8.h"

namespace velorin {
namespace {

using namespace std::string_view_literals;

struct DecodeCase {
    const char* name;
    std::string_view utf8;
    std::u16string_view expected;
};

// The non-ASCII rows sit on the edges of each encoded length: U+0080 and U+07FF for two bytes,
// U+0800 and U+FFFF for three, U+10000 and U+10FFFF for four.
const DecodeCase kWellFormed[] = {
    {"empty", "", u""},
    {"ascii", "service list", u"service list"},
    {"ascii runs around a non-ASCII character", "abcdefghij\xC3\xA9klmnopqrstuvwxyz",
     u"abcdefghij\u00E9klmnopqrstuvwxyz"},
    {"two bytes", "\xC2\x80\xC3\xA9\xDF\xBF", u"\u0080\u00E9\u07FF"},
    {"three bytes", "\xE0\xA0\x80\xE2\x82\xAC\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
     u"\u0800\u20AC\uD7FF\uE000\uFFFF"},
    {"four bytes to surrogate pairs", "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
     u"\U00010000\U0001F600\U0010FFFF"},
    {"embedded NUL", "a\0b"sv, u"a\0b"sv},
};

// A lead byte and the valid continuations after it give one U+FFFD together, so F0 9F 98 at the
// end gives one. E0 80 80 gives three, since E0 must be followed by A0 to BF and each byte then
// fails alone. Literals are split where a hex escape would otherwise swallow a following letter
// such as b.
const DecodeCase kIllFormed[] = {
    {"stray continuation bytes",
     "a\x80\xBF"
     "b",
     {u"a\xFFFD\xFFFD"
      u"b"}},
    {"truncated two-byte sequence at the end", "a\xC3", u"a\xFFFD"},
    {"truncated three-byte sequence",
     "\xE2\x82"
     "a",
     u"\xFFFD"
     u"a"},
    {"truncated four-byte sequence at the end", "\xF0\x9F\x98", u"\xFFFD"},
    {"truncated sequence before another lead", "\xF0\x9F\xC3\xA9", u"\xFFFD\u00E9"},
    {"overlong C0 and C1", "\xC0\x80\xC1\xBF", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"overlong E0", "\xE0\x80\x80\xE0\x9F\xBF", u"\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"overlong F0", "\xF0\x8F\xBF\xBF", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"surrogate code points", "\xED\xA0\x80\xED\xBF\xBF", u"\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"above U+10FFFF after F4", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"F5 to FF never start a sequence", "\xF5\x80\xFE\xFF", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    // Each maximal subpart of an ill-formed sequence is one replacement.
    {"maximal subparts",
     "a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d",
     u"a\xFFFD\xFFFD\xFFFD"
     u"b\xFFFD"
     u"c\xFFFD\xFFFD"
     u"d"},
};

void expectDecodes(const DecodeCase& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(String16(c.utf8).view(), c.expected);
    // A C string ends at its first NUL, so a row with an embedded one can only go through the
    // string_view constructor.
    if (c.utf8.find('\0') == std::string_view::npos) {
        EXPECT_EQ(String16(std::string(c.utf8).c_str()).view(), c.expected);
    }
}

TEST(String16Test, DecodesWellFormedUtf8) {
    for (const DecodeCase& c : kWellFormed)
        expectDecodes(c);
}

TEST(String16Test, ReplacesEachIllFormedSequence) {
    for (const DecodeCase& c : kIllFormed)
        expectDecodes(c);
}

TEST(String16Test, NullPointerIsEmpty) {
    const char* none = nullptr;
    EXPECT_TRUE(String16(none).empty());
}

TEST(String8Test, RoundTripsWellFormedText) {
    for (const DecodeCase& c : kWellFormed) {
        SCOPED_TRACE(c.name);
        // Comparing views covers the length too, so the row with the embedded NUL must come back
        // whole.
        EXPECT_EQ(String8(String16(c.utf8)).view(), c.utf8);
    }
}

// In D800 D83D DE00 the first unit has no low surrogate after it and becomes EF BF BD, while the
// next two still pair up as F0 9F 98 80.
TEST(String8Test, EncodesUnpairedSurrogatesAsReplacement) {
    const struct {
        std::u16string_view units;
        std::string_view utf8;
    } cases[] = {
        {u"\xD800", "\xEF\xBF\xBD"},
        {u"a\xDC00"
         u"b",
         "a\xEF\xBF\xBD"
         "b"},
        {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {u"\xD800\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String8(String16(c.units)).view(), c.utf8);
    }
}

TEST(String8Test, AppendRefusesNull) {
    String8 text("a"sv);
    const char* none = nullptr;
    EXPECT_EQ(text.append(none), kBadValue);
    EXPECT_EQ(text.append("b"), kOk);
    EXPECT_EQ(text.append("c\0d"sv), kOk);
    // The refused append left the text as it was, and the NUL inside the last piece was kept.
    EXPECT_EQ(text.view(), "abc\0d"sv);
}

// A String16 keys unordered containers: equal strings hash alike, and the hash is the code
// units', not a fold of them (strings that differ only in order differ in hash).
TEST(String16Test, HashesItsCodeUnits) {
    const std::hash<String16> hash;
    EXPECT_EQ(hash(String16("abc")), hash(String16(u"abc")));
    EXPECT_EQ(hash(String16()), std::hash<std::u16string_view>()(u""));
    EXPECT_NE(hash(String16("ab")), hash(String16("ba")));
    std::unordered_set<String16> names = {String16("a"), String16("b"), String16("a")};
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(names.contains(String16("b")));
}

}  // namespace
}  // namespace velorin

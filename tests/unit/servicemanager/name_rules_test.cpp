/*
 * Checks by table which UTF-16 names are valid and how a name is quoted for output. The two rules
 * differ: letters outside ASCII are valid in a name, yet quoting still escapes them.
 */
#include "name_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "protocol/service_manager_protocol.h"

namespace velorin::servicemanager {
namespace {

using protocol::kMaxServiceNameUnits;

TEST(NameRulesTest, AcceptsOnlyNamesWithinTheRules) {
    struct Case {
        const char* what;
        std::u16string name;
        bool valid;
    };
    // The cases sit on both sides of each edge: 001f, 007f and 0080 to 009f are refused, while
    // space, tilde and 00a0 pass. The NUL case gives its length, as a bare literal would end at
    // the NUL.
    const Case cases[] = {
        {"empty", u"", false},
        {"one unit", u"a", true},
        {"longest", std::u16string(kMaxServiceNameUnits, u'x'), true},
        {"one unit too long", std::u16string(kMaxServiceNameUnits + 1, u'x'), false},
        {"dotted", u"velorin.sample.IEcho/default", true},
        {"space and tilde", u"a b~", true},
        {"NUL inside", std::u16string(u"a\0b", 3), false},
        {"tab", u"a\tb", false},
        {"newline at the end", u"echo\n", false},
        {"unit separator", u"\u001f", false},
        {"DEL", u"a\u007f", false},
        {"first C1", u"\u0080", false},
        {"last C1", u"\u009f", false},
        {"no-break space, after C1", u"\u00a0", true},
        {"non-ASCII letters", u"dienst.\u00fcber.\u65e5\u672c", true},
        {"surrogate pair", u"\xd83d\xde00", true},
        {"unpaired surrogate", u"\xdc00", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidServiceName(c.name), c.valid) << c.what;
    }
}

TEST(LogTest, QuotedNamesCannotForgeLinesOrReachTheTerminal) {
    struct Case {
        std::u16string name;
        std::string quoted;
    };
    const Case cases[] = {
        {u"echo", R"("echo")"},
        {u"", R"("")"},
        {u"say \"hi\"", R"("say \"hi\"")"},
        {u"back\\slash", R"("back\\slash")"},
        {u"a\nvelorin-servicemanager: forged", R"("a\x0avelorin-servicemanager: forged")"},
        {u"\u001b[2J", R"("\x1b[2J")"},
        {u"\u007f\u0085", R"("\x7f\u0085")"},
        {u"\u00fc\u65e5\xd800", R"("\u00fc\u65e5\ud800")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoteName(c.name), c.quoted);
    }
}

}  // namespace
}  // namespace velorin::servicemanager

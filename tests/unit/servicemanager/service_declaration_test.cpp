#include "service_declaration.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velorin::servicemanager {
namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kAlice = 1000;

// Knows two users and one group; any other name is not found. Passing false stands for a host with
// nothing to start units, where the last function gives no path.
AccountResolver fakeAccounts(bool unitStarter = true) {
    return AccountResolver{
        [](const std::string& name) -> std::optional<UserRecord> {
            static const std::map<std::string, UserRecord> users{
                {"root", {kRoot, 0, "root", "/root", {0}}},
                {"alice", {kAlice, 2000, "alice", "/home/alice", {2000, 2001}}},
            };
            const auto found = users.find(name);
            return found == users.end() ? std::nullopt : std::optional(found->second);
        },
        [](const std::string& name) -> std::optional<uint32_t> {
            // The same id as Alice's second group, and not her own group 2000, so a test can tell
            // a declared group from the default.
            return name == "media" ? std::optional<uint32_t>(2001) : std::nullopt;
        },
        [unitStarter]() -> std::optional<std::string> {
            return unitStarter ? std::optional<std::string>("/usr/bin/ctl") : std::nullopt;
        }};
}

TEST(ServiceDeclarationTest, AFullDeclarationIsReadWhole) {
    // Used for three parses in a row, so values left over from an earlier text would show: the gid
    // has to go from 2001 to 2000, and the start limit back to its default.
    ServiceDeclaration read;
    PolicyError error;
    ASSERT_EQ(
        parseServiceDeclaration("# the greeter\n"
                                "name example.greeter\n"
                                "name example.greeter.admin  # a second name\r\n"
                                "\n"
                                "run /usr/bin/greeter --quiet  -v\n"
                                "user alice\n"
                                "group media\n"
                                "start-within 2500\n",
                                "greeter.service", {kRoot, kRoot}, fakeAccounts(), &read, &error),
        kOk)
        << error.describe();
    // Neither the trailing comment nor the carriage return before the line's end becomes part of
    // the second name.
    EXPECT_EQ(read.names, (std::vector<String16>{String16("example.greeter"),
                                                 String16("example.greeter.admin")}));
    // Two spaces between words make no empty word.
    EXPECT_EQ(read.command, (std::vector<std::string>{"/usr/bin/greeter", "--quiet", "-v"}));
    EXPECT_EQ(read.user.uid, kAlice);
    EXPECT_EQ(read.gid, 2001u);
    EXPECT_EQ(read.user.groups, (std::vector<gid_t>{2000, 2001}));
    EXPECT_EQ(read.startLimit, std::chrono::milliseconds(2500));
    EXPECT_FALSE(read.unit);

    ASSERT_EQ(parseServiceDeclaration("name a\nrun /bin/a\nuser alice\n", "a.service",
                                      {kRoot, kRoot}, fakeAccounts(), &read, &error),
              kOk);
    EXPECT_EQ(read.gid, 2000u) << "the user's own group by default";
    EXPECT_EQ(read.startLimit, kDefaultStartLimit);

    // A unit needs no user line; the next test shows that having one is refused.
    ASSERT_EQ(parseServiceDeclaration("name a\nunit a.unit\n", "a.service", {kRoot, kRoot},
                                      fakeAccounts(), &read, &error),
              kOk);
    EXPECT_TRUE(read.unit);
    // The path comes from the fake resolver. By the usual convention "--" ends the options, so a
    // unit name that began with a dash would not be read as one.
    EXPECT_EQ(read.command,
              (std::vector<std::string>{"/usr/bin/ctl", "start", "--no-block", "--", "a.unit"}));
}

TEST(ServiceDeclarationTest, AMalformedDeclarationIsRefusedWithItsLineAndReason) {
    struct Case {
        const char* what;
        std::string text;
        DeclarationContext context;
        size_t line;
        // Only the beginning is compared, so the rest of the message can change without breaking
        // the case.
        const char* reason;  // the start of it
    };
    const std::string tooLong(kMaxDeclarationLineBytes + 1, 'x');
    std::string manyNames;
    // Runs once more than the limit allows, so the error is expected on line
    // kMaxNamesPerDeclaration + 1, at the first name too many.
    for (size_t i = 0; i <= kMaxNamesPerDeclaration; ++i) {
        manyNames += "name n" + std::to_string(i) + "\n";
    }
    std::string manyWords = "run /bin/a";
    // The program is a word too, so these make one more than the most.
    for (size_t i = 0; i < kMaxCommandWords; ++i) {
        manyWords += " w";
    }
    const DeclarationContext root{kRoot, kRoot};
    // Some texts have a second fault: the one with a relative program also names no user. The
    // fault in a line is then reported, before those of the whole. The text with a NUL byte is
    // built with its length, 9, since a string made from the bare literal would stop at the NUL.
    const Case cases[] = {
        {"no name", "run /bin/a\nuser alice\n", root, 0, "no name"},
        {"no command", "name a\nuser alice\n", root, 0, "neither run nor unit"},
        {"no user", "name a\nrun /bin/a\n", root, 0, "no user to run as"},
        {"a relative program", "name a\nrun bin/a\n", root, 2, "run takes an absolute path"},
        {"an unknown setting", "name a\nexec /bin/a\n", root, 2, "unknown setting \"exec\""},
        {"an unknown user", "name a\nuser mallory\n", root, 2, "unknown user \"mallory\""},
        {"an unknown group", "name a\nrun /bin/a\nuser alice\ngroup nogroup\n", root, 0,
         "unknown group"},
        {"a bad name", "name bad\x07name\n", root, 1, "\"bad\\x07name\" is not a service name"},
        {"a name twice", "name a\nname a\n", root, 2, "\"a\" is declared twice"},
        {"too many names", manyNames, root, kMaxNamesPerDeclaration + 1, "more than"},
        {"too many words", manyWords + "\n", root, 1, "run takes an absolute path and at most"},
        {"two commands", "name a\nrun /bin/a\nunit a.unit\n", root, 3, "\"unit\" once only"},
        {"a user beside a unit", "name a\nunit a.unit\nuser alice\n", root, 0,
         "a unit says itself"},
        {"a limit of zero", "name a\nstart-within 0\n", root, 2, "start-within takes 1 to"},
        {"a limit past the most", "name a\nstart-within 60001\n", root, 2, "start-within takes"},
        {"a long line", "name a\n" + tooLong + "\n", root, 2, "longer than"},
        {"a NUL byte", std::string("name a\0b\n", 9), root, 1, "a NUL byte"},
        {"a value too many", "name a b\n", root, 1, "\"name\" takes one value"},
        {"root in a file of another user",
         "name a\nrun /bin/a\nuser root\n",
         {kRoot, kAlice},
         0,
         "runs as root, but root does not own the file"},
        {"another user for a daemon that is not root",
         "name a\nrun /bin/a\nuser root\n",
         {kAlice, kRoot},
         0,
         "runs as uid 0, but this daemon runs as uid 1000"},
    };
    for (const Case& c : cases) {
        // Adds the name of the case to each failure below, which would otherwise look the same for
        // all of them.
        SCOPED_TRACE(c.what);
        ServiceDeclaration read;
        PolicyError error;
        ASSERT_EQ(
            parseServiceDeclaration(c.text, "x.service", c.context, fakeAccounts(), &read, &error),
            kBadValue);
        EXPECT_EQ(error.file, "x.service");
        EXPECT_EQ(error.line, c.line) << error.describe();
        EXPECT_TRUE(error.reason.starts_with(c.reason)) << error.describe();
    }
    ServiceDeclaration read;
    PolicyError error;
    // The same text is accepted in the first test; only the missing starter makes the difference.
    EXPECT_EQ(parseServiceDeclaration("name a\nunit a.unit\n", "x.service", root,
                                      fakeAccounts(false), &read, &error),
              kBadValue)
        << "a unit where there is nothing to start it";
}

TEST(ServiceDeclarationTest, RootOnlyWhenTheFileSaysSoAndRootOwnsIt) {
    ServiceDeclaration read;
    PolicyError error;
    // Root is named in the text, the file belongs to root and the daemon runs as root. The
    // refusals above show that a file of another user, or a daemon that is not root, is enough to
    // prevent it.
    EXPECT_EQ(parseServiceDeclaration("name a\nrun /bin/a\nuser root\n", "x.service",
                                      {kRoot, kRoot}, fakeAccounts(), &read, &error),
              kOk);
    EXPECT_EQ(read.user.uid, kRoot);
    // The file belongs to Alice and not to root, which is no hindrance here, as the service does
    // not run as root.
    EXPECT_EQ(parseServiceDeclaration("name a\nrun /bin/a\nuser alice\n", "x.service",
                                      {kAlice, kAlice}, fakeAccounts(), &read, &error),
              kOk)
        << "a daemon that is not root starts services as its own user";
}

}  // namespace
}  // namespace velorin::servicemanager

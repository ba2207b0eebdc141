/*
 * Checks who may register or look up a service name, from the text of a policy to the answer for
 * one peer. Most tests parse a short text with a fixed table of users and groups, then ask the
 * resulting policy about a few made-up peers, so they need no real accounts. Malformed texts are
 * matched against their full error line, as an administrator would read it. The last tests go
 * through real files, where type, owner, mode and size are judged as well as the content.
 */
#include "name_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace velorin::servicemanager {
namespace {

constexpr uid_t kDaemon = 990;
// The second number of each peer is its user and the third its group; rules are matched against
// these two.
constexpr transport::PeerCredentials kRoot{1, 0, 0};
constexpr transport::PeerCredentials kDaemonUser{2, kDaemon, 991};
constexpr transport::PeerCredentials kAlice{3, 1000, 2000};
constexpr transport::PeerCredentials kBob{4, 1001, 2001};
constexpr transport::PeerCredentials kCarol{5, 1002, 2000};  // in Alice's group

// The returned functions keep references to these tables, so the tables are static and outlive the
// call. A name that is not in a table gives nullopt, which the parser reports as an unknown user
// or group.
IdResolver fakeIds() {
    static const std::map<std::string, uint32_t> users{{"alice", 1000}, {"bob", 1001}};
    static const std::map<std::string, uint32_t> groups{{"media", 2000}};
    const auto from = [](const std::map<std::string, uint32_t>& table) {
        return [&table](const std::string& name) -> std::optional<uint32_t> {
            const auto found = table.find(name);
            return found == table.end() ? std::nullopt : std::optional(found->second);
        };
    };
    return IdResolver{from(users), from(groups)};
}

// Whether `peer` may do something with `name`.
struct AccessCase {
    const char* what;
    transport::PeerCredentials peer;
    std::u16string name;
    bool allowed;
};

// A text that fails to parse fails the test with the parser's own message, but the test runs on
// with the policy as it stands.
NamePolicy parsed(std::string_view text) {
    NamePolicy policy;
    PolicyError error;
    EXPECT_EQ(parseNamePolicy(text, "test.policy", kDaemon, fakeIds(), &policy, &error), kOk)
        << error.describe();
    return policy;
}

TEST(NamePolicyTest, WithoutRulesOnlyRootAndTheDaemonsUserRegisterAndAnyoneLooksUp) {
    const NamePolicy policy(kDaemon);
    EXPECT_TRUE(policy.mayRegister(kRoot, u"echo"));
    EXPECT_TRUE(policy.mayRegister(kDaemonUser, u"echo"));
    EXPECT_FALSE(policy.mayRegister(kAlice, u"echo"));
    // The last argument is the user holding the name, here root, so Alice is let in without being
    // the holder.
    EXPECT_TRUE(policy.mayLookUp(kAlice, u"echo", 0));
}

TEST(NamePolicyTest, RulesGrantByUserGroupOrAnyoneForExactNamesAndPrefixes) {
    const NamePolicy policy = parsed(
        "# who may register what\n"
        "register user:alice   alice.echo\n"
        "register group:media  media.*   # every member\n"
        "register user:1001    bob.*\n"
        "\n"
        "register *            public.board\n");
    // Six lines make four rules: the comment line and the blank one count for nothing, and a
    // comment after a rule is cut off.
    EXPECT_EQ(policy.ruleCount(), 4u);
    // A name without a star matches only itself, so alice.echo does not cover alice.echo2. With
    // media.* the part before the star is compared, so "media." alone matches as well.
    const AccessCase cases[] = {
        {"exact name of a user", kAlice, u"alice.echo", true},
        {"not a prefix", kAlice, u"alice.echo2", false},
        {"another user's name", kBob, u"alice.echo", false},
        {"prefix by group", kCarol, u"media.player", true},
        {"prefix itself", kAlice, u"media.", true},
        {"not in the group", kBob, u"media.player", false},
        {"prefix by uid number", kBob, u"bob.anything", true},
        {"anyone", kBob, u"public.board", true},
        {"no rule", kAlice, u"echo", false},
        {"root needs no rule", kRoot, u"echo", true},
    };
    for (const AccessCase& c : cases) {
        EXPECT_EQ(policy.mayRegister(c.peer, c.name), c.allowed) << c.what;
    }
}

TEST(NamePolicyTest, LookupRulesCloseOnlyTheNamesTheyCover) {
    // A name that no lookup rule covers stays open to anyone. Once covered, it needs at least one
    // covering rule that fits the peer: media.private.shared falls under both rules, and Bob
    // passes by the second although he is not in the media group.
    const NamePolicy policy = parsed(
        "lookup group:media media.private.*\n"
        "lookup user:bob    media.private.shared\n");
    // This user and its group appear in no rule, so the last case can pass only because the peer
    // is the holder of the name.
    constexpr uid_t kHolder = 1003;
    const AccessCase cases[] = {
        {"uncovered name", kBob, u"media.public", true},
        {"covered, in the group", kCarol, u"media.private.a", true},
        {"covered, not in the group", kBob, u"media.private.a", false},
        {"covered twice, by the user's rule", kBob, u"media.private.shared", true},
        {"root", kRoot, u"media.private.a", true},
        {"the daemon's user", kDaemonUser, u"media.private.a", true},
        {"the holder", transport::PeerCredentials{6, kHolder, 3000}, u"media.private.a", true},
    };
    for (const AccessCase& c : cases) {
        EXPECT_EQ(policy.mayLookUp(c.peer, c.name, kHolder), c.allowed) << c.what;
    }
}

// Each form of a subject and each line end, as the parser reads it: who the one rule of the text
// lets register "a".
TEST(NamePolicyTest, SubjectsByNameOrWholeNumberAndLinesEndedByLfOrCrLf) {
    struct Case {
        std::string text;
        std::vector<transport::PeerCredentials> granted;
    };
    const Case cases[] = {
        {"register user:alice a\n", {kAlice}},
        {"register user:1000 a\n", {kAlice}},
        {"register group:media a\n", {kAlice, kCarol}},
        {"register group:2000 a\n", {kAlice, kCarol}},
        {"register * a\n", {kAlice, kBob, kCarol}},
        {"register user:alice a", {kAlice}},
        {"register user:alice a\r\n", {kAlice}},
        {"register user:alice a\r", {kAlice}},
        {"# a comment\r\n\r\nregister user:alice a # for alice\r\n", {kAlice}},
        {"\tregister \t user:bob\ta\t\r\n", {kBob}},
    };
    for (const Case& c : cases) {
        const NamePolicy policy = parsed(c.text);
        EXPECT_EQ(policy.ruleCount(), 1u) << c.text;
        // All three peers are asked each time, so a rule that grants too much fails just as one
        // that grants too little.
        for (const transport::PeerCredentials& peer : {kAlice, kBob, kCarol}) {
            const bool granted =
                std::find(c.granted.begin(), c.granted.end(), peer) != c.granted.end();
            EXPECT_EQ(policy.mayRegister(peer, u"a"), granted) << c.text << " for " << peer.uid;
        }
    }
}

TEST(NamePolicyTest, FaultsNameTheirLineAndReason) {
    struct Case {
        std::string text;
        std::string error;  // the whole line, as the daemon logs it after "bad policy: "
    };
    // The number 4294967296 is one more than 32 bits hold; cut to 32 bits it would become 0, which
    // is root, so it must be refused. Likewise +1000 and 0x3e8 would both mean Alice to a lenient
    // number reader. The literal with \x01 is split in two because the b after it would otherwise
    // be read as another hex digit, and the text with a NUL byte needs its length given to keep
    // what follows.
    const Case cases[] = {
        {"register user:alice\n", "p:1: a rule is three words: register|lookup WHO NAMES"},
        {"\nregister user:alice a b\n", "p:2: a rule is three words: register|lookup WHO NAMES"},
        {"own user:alice a\n", "p:1: unknown right \"own\" (register or lookup)"},
        {"register alice a\n", "p:1: unknown subject \"alice\" (user:, group: or *)"},
        {"register User:alice a\n", "p:1: unknown subject \"User:alice\" (user:, group: or *)"},
        {"register user: a\n", "p:1: a subject needs a name or a number"},
        {"register group: a\n", "p:1: a subject needs a name or a number"},
        {"register user:mallory a\n", "p:1: unknown user \"mallory\""},
        {"register group:wheel a\n", "p:1: unknown group \"wheel\""},
        // A number is the whole word or no number: the rest is never dropped.
        {"register user:1000x a\n", "p:1: unknown user \"1000x\""},
        {"register group:2000x a\n", "p:1: unknown group \"2000x\""},
        {"register user:+1000 a\n", "p:1: unknown user \"+1000\""},
        {"register user:-1 a\n", "p:1: unknown user \"-1\""},
        {"register user:0x3e8 a\n", "p:1: unknown user \"0x3e8\""},
        {"register user:4294967296 a\n", "p:1: unknown user \"4294967296\""},
        // A carriage return ends a line only before its line feed or the end of the file.
        {"register user:alice\r a\r\n", "p:1: unknown user \"alice\\x0d\""},
        {"register * a\r\r\n", "p:1: \"a\\x0d\" is neither a service name nor a prefix"},
        {"register * a\rregister * b\n", "p:1: a rule is three words: register|lookup WHO NAMES"},
        {"register * a\r\nregister user:bob\r\n",
         "p:2: a rule is three words: register|lookup WHO NAMES"},
        {"register * a\x01"
         "b\n",
         "p:1: \"a\\x01b\" is neither a service name nor a prefix"},
        {"register * " + std::string(256, 'n') + "\n",
         "p:1: \"" + std::string(256, 'n') + "\" is neither a service name nor a prefix"},
        {"register \x1b[2J a\n", "p:1: unknown subject \"\\x1b[2J\" (user:, group: or *)"},
        {"register * a\xff\n", "p:1: names are not UTF-8"},
        {"register * a\n" + std::string("x\0y", 3) + "\n", "p:2: a NUL byte"},
        {std::string(kMaxPolicyLineBytes + 1, ' ') + "\n",
         "p:1: longer than " + std::to_string(kMaxPolicyLineBytes) + " bytes"},
    };
    for (const Case& c : cases) {
        NamePolicy policy;
        PolicyError error;
        EXPECT_EQ(parseNamePolicy(c.text, "p", kDaemon, fakeIds(), &policy, &error), kBadValue)
            << c.text;
        EXPECT_EQ(error.describe(), c.error) << c.text;
    }
}

TEST(NamePolicyTest, RulesUpToTheLimitAndNotOneMore) {
    std::string text;
    // Each rule takes exactly one line, so the first rule too many stands on line kMaxPolicyRules
    // + 1, which is where the fault must be reported.
    for (size_t i = 0; i < kMaxPolicyRules; ++i) {
        text += "register * n" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(parsed(text).ruleCount(), kMaxPolicyRules);
    text += "register * one.more\n";
    NamePolicy policy;
    PolicyError error;
    EXPECT_EQ(parseNamePolicy(text, "p", kDaemon, fakeIds(), &policy, &error), kBadValue);
    EXPECT_EQ(error.line, kMaxPolicyRules + 1);
}

// A file in a private directory, removed with it.
class NamePolicyFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/velorin-policy-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so a test that creates a file under a new name
        // must add that name here. Names that were never created just fail to unlink.
        for (const char* name : {"policy", "link", "fifo"}) {
            ::unlink((directory_ + "/" + name).c_str());
        }
        ::rmdir(directory_.c_str());
    }
    std::string write(const std::string& text, mode_t mode) {
        const std::string path = directory_ + "/policy";
        // The mode given to open is reduced by the umask and ignored when the file already exists,
        // so chmod sets the exact mode afterwards. O_TRUNC lets one test write the same path
        // several times.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // The parsed policy is dropped; these tests look only at the status and the error.
    status_t load(const std::string& path, uid_t daemonUid, PolicyError* error) {
        NamePolicy policy;
        return loadNamePolicy(path, daemonUid, fakeIds(), &policy, error);
    }

    std::string directory_;
};

TEST_F(NamePolicyFileTest, OnlyARegularFileOfTheRightOwnerAndSizeIsRead) {
    const std::string path = write("register user:alice a\n", 0644);
    PolicyError error;
    // The test's own user stands in as the daemon's, since it owns the file just written.
    EXPECT_EQ(load(path, ::getuid(), &error), kOk) << error.describe();

    ASSERT_EQ(::symlink(path.c_str(), (directory_ + "/link").c_str()), 0);
    // Nothing ever opens this FIFO for writing, so the load must refuse it without waiting for a
    // writer.
    ASSERT_EQ(::mkfifo((directory_ + "/fifo").c_str(), 0644), 0);
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {directory_ + "/link", "Too many levels of symbolic links"},
        {directory_ + "/fifo", "not a regular file"},
        {directory_, "not a regular file"},
        {directory_ + "/none", "No such file or directory"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(c.path, ::getuid(), &error), kBadValue) << c.path;
        EXPECT_EQ(error.describe(), c.path + ":0: " + c.reason);
    }

    // Blank lines are valid policy text, so only the size, one byte over the limit, can be the
    // reason for refusing this file.
    write(std::string(kMaxPolicyBytes + 1, '\n'), 0644);
    EXPECT_EQ(load(path, ::getuid(), &error), kBadValue);
    EXPECT_EQ(error.reason, "larger than " + std::to_string(kMaxPolicyBytes) + " bytes");
}

TEST_F(NamePolicyFileTest, ARootDaemonReadsOnlyAFileThatRootAloneMayWrite) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root, to own the file as root";
    }
    PolicyError error;
    EXPECT_EQ(load(write("register * a\n", 0644), 0, &error), kOk) << error.describe();
    // Mode 0664 adds write permission for the group and 0646 for everyone else; either one is
    // enough to refuse the file.
    for (const mode_t mode : {mode_t{0664}, mode_t{0646}}) {
        EXPECT_EQ(load(write("register * a\n", mode), 0, &error), kBadValue) << mode;
        EXPECT_EQ(error.reason, "must belong to root and be writable by root alone");
    }
    // Writing again puts the mode back to 0644, so the new owner is all that is wrong with the
    // file in the last check.
    const std::string path = write("register * a\n", 0644);
    ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
    EXPECT_EQ(load(path, 0, &error), kBadValue);
}

}  // namespace
}  // namespace velorin::servicemanager

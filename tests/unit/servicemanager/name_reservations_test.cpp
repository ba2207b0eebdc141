#include "name_reservations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velorin::servicemanager {
namespace {

using Clock = NameReservations::Clock;

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

// The whole state file at once, as the daemon writes it.
status_t writeNameState(const std::string& path, const std::vector<HeldName>& names) {
    NameStateWriter writer(path);
    for (const HeldName& held : names) {
        writer.add(held.name, held.uid);
    }
    return writer.finish();
}

TEST(NameReservationsTest, AReservedNameIsForItsUserAndRootUntilItExpires) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = start + kReservationGrace;
    NameReservations reservations({{u"alice.echo", kAlice}}, until);
    struct Case {
        const char* what;
        std::u16string name;
        uid_t uid;
        Clock::time_point at;
        bool allowed;
    };
    const Case cases[] = {
        {"its user", u"alice.echo", kAlice, start, true},
        {"root", u"alice.echo", 0, start, true},
        {"another user", u"alice.echo", kBob, start, false},
        {"another user, a name not reserved", u"bob.echo", kBob, start, true},
        {"another user, at the end of the grace", u"alice.echo", kBob, until, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reservations.allows(c.name, c.uid, c.at), c.allowed) << c.what;
    }
    reservations.expire(start);
    EXPECT_EQ(reservations.size(), 1u);
    reservations.expire(until);
    EXPECT_EQ(reservations.size(), 0u);
}

// A private directory for the state file, removed with it.
class NameStateFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velorin-names-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        path_ = nameStatePath(directory_ + "/socket");
    }
    void TearDown() override {
        for (const std::string& file : {path_, path_ + ".new", directory_ + "/target"}) {
            ::unlink(file.c_str());
        }
        ::rmdir(directory_.c_str());
    }
    void writeRaw(const std::string& text) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

    std::string directory_;
    std::string path_;
};

TEST_F(NameStateFileTest, NamesOfAnyScriptGoThroughTheFileWhole) {
    const std::vector<HeldName> held{
        {u"echo", 0},
        {u"dienst.\u00fcber \u65e5\u672c", kAlice},
        {u"\xd83d\xde00 and \xdc00", kBob},
        {std::u16string(255, u'n'), kBob},
    };
    ASSERT_EQ(writeNameState(path_, held), kOk);
    std::vector<HeldName> read;
    ASSERT_EQ(readNameState(path_, &read), kOk);
    EXPECT_EQ(read, held);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(::access((path_ + ".new").c_str(), F_OK), 0) << "the temporary file is left";
}

TEST_F(NameStateFileTest, AMissingFileHoldsNoNamesAndABadOneIsRefused) {
    std::vector<HeldName> read{{u"stale", 1}};
    EXPECT_EQ(readNameState(path_, &read), kOk);
    EXPECT_TRUE(read.empty());
    const char* const bad[] = {
        "",
        "some other file\n",
        "velorin-names 1\n1000 0065",    // no line end
        "velorin-names 1\n1000 006\n",   // half a unit
        "velorin-names 1\n1000\n",       // no name
        "velorin-names 1\n-1 0065\n",    // no uid
        "velorin-names 1\n1000 000a\n",  // a name outside the rules
        "velorin-names 1\n1000 00zz\n",  // not hex
    };
    for (const char* text : bad) {
        writeRaw(text);
        read = {{u"stale", 1}};
        EXPECT_EQ(readNameState(path_, &read), kBadValue) << text;
        EXPECT_TRUE(read.empty()) << text;
    }
}

TEST_F(NameStateFileTest, NoLinkIsFollowedInReadingOrWriting) {
    const std::string target = directory_ + "/target";
    ASSERT_EQ(writeNameState(target, {{u"echo", 0}}), kOk);
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    std::vector<HeldName> read;
    EXPECT_EQ(readNameState(path_, &read), kBadValue);

    // A link where the temporary file goes is removed, not written through.
    ASSERT_EQ(::symlink(target.c_str(), (path_ + ".new").c_str()), 0);
    ASSERT_EQ(writeNameState(path_, {{u"other", kAlice}}), kOk);
    ASSERT_EQ(readNameState(target, &read), kOk);
    EXPECT_EQ(read, (std::vector<HeldName>{{u"echo", 0}}));
    ASSERT_EQ(readNameState(path_, &read), kOk);
    EXPECT_EQ(read, (std::vector<HeldName>{{u"other", kAlice}}));
}

}  // namespace
}  // namespace velorin::servicemanager

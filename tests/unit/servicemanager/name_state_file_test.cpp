/*
 * Takes lists of held names and their uids through the state file, and checks which files are
 * refused and for what reason. Good files come from writeNameState; bad ones are made with
 * writeRaw or by changing a good file's length, owner or type. A read replaces what the caller's
 * vector held, and a refused one leaves it empty, so several tests put a stale entry in it first.
 */
#include "name_state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velorin::servicemanager {
namespace {

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

// A private directory for the state file, removed with it.
class NameStateFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velorin-names-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        path_ = nameStatePath(directory_ + "/socket");
    }
    // rmdir removes only an empty directory, so each file a test may leave has to be listed here.
    // Unlinking a symbolic link removes the link and not its target, which is why the target has
    // its own entry.
    void TearDown() override {
        for (const std::string& file :
             {path_, path_ + ".new", directory_ + "/target", directory_ + "/fifo"}) {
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
    // The third name holds a surrogate pair and then a lone surrogate, which has no valid UTF-8
    // form; it comes back equal only if its UTF-16 units are kept as they are.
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

TEST_F(NameStateFileTest, AMissingFileHoldsNoNamesAndABadOneIsRefusedSayingWhy) {
    std::vector<HeldName> read{{u"stale", 1}};
    EXPECT_EQ(readNameState(path_, &read), kOk);
    EXPECT_TRUE(read.empty());
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"", "not a state file of this daemon"},
        {"some other file\n", "not a state file of this daemon"},
        {"velorin-names 1\n1000 0065", "line 2 is not a held name"},            // no line end
        {"velorin-names 1\n1000 006\n", "line 2 is not a held name"},           // half a unit
        {"velorin-names 1\n1000\n", "line 2 is not a held name"},               // no name
        {"velorin-names 1\n-1 0065\n", "line 2 is not a held name"},            // no uid
        {"velorin-names 1\n1000x 0065\n", "line 2 is not a held name"},         // not a uid
        {"velorin-names 1\n0 0065\n1000 000a\n", "line 3 is not a held name"},  // outside the rules
        {"velorin-names 1\n1000 00zz\n", "line 2 is not a held name"},          // not hex
    };
    for (const Case& c : cases) {
        writeRaw(c.text);
        // Filled again for each case, so that the empty result below is the work of this read and
        // not of the one before.
        read = {{u"stale", 1}};
        std::string why;
        EXPECT_EQ(readNameState(path_, &read, &why), kBadValue) << c.text;
        EXPECT_TRUE(read.empty()) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

// A file lists at most one name per registration the daemon allows: one more and nothing of it is
// taken.
TEST_F(NameStateFileTest, AFileListsAtMostTheRegistrationsOfADaemon) {
    std::vector<HeldName> held;
    held.reserve(kMaxNameStateEntries);
    for (size_t i = 0; i < kMaxNameStateEntries; ++i) {
        const std::string name = "n" + std::to_string(i);
        // The names are plain ASCII, so copying char by char gives their UTF-16 form.
        held.push_back({std::u16string(name.begin(), name.end()), kAlice});
    }
    ASSERT_EQ(writeNameState(path_, held), kOk);
    std::vector<HeldName> read;
    std::string why;
    EXPECT_EQ(readNameState(path_, &read, &why), kOk) << why;
    EXPECT_EQ(read.size(), kMaxNameStateEntries);

    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A well-formed line, so only the number of names can be the reason for refusal.
    const std::string oneMore = "1000 0065\n";
    ASSERT_EQ(::write(fd, oneMore.data(), oneMore.size()), static_cast<ssize_t>(oneMore.size()));
    ::close(fd);
    EXPECT_EQ(readNameState(path_, &read, &why), kBadValue);
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(why, "more than " + std::to_string(kMaxNameStateEntries) + " names");
}

// Another user's file could give that user every name it lists: nothing of it is taken.
TEST_F(NameStateFileTest, AFileOfAnotherUserIsNotTrusted) {
    // Only root may give a file away with chown.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the file to another user";
    }
    ASSERT_EQ(writeNameState(path_, {{u"echo", kAlice}}), kOk);
    ASSERT_EQ(::chown(path_.c_str(), kAlice, kAlice), 0);
    std::vector<HeldName> read{{u"stale", 1}};
    std::string why;
    EXPECT_EQ(readNameState(path_, &read, &why), kBadValue);
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(why, "it belongs to uid 1000, not to uid 0 of this daemon");

    // The owner is root again while the group stays the other user's: the same content is now
    // taken, so the owner's uid decides and not the group.
    ASSERT_EQ(::chown(path_.c_str(), 0, kAlice), 0);
    EXPECT_EQ(readNameState(path_, &read, &why), kOk) << why;
    EXPECT_EQ(read, (std::vector<HeldName>{{u"echo", kAlice}}));
}

TEST_F(NameStateFileTest, NoLinkIsFollowedInReadingOrWriting) {
    const std::string target = directory_ + "/target";
    ASSERT_EQ(writeNameState(target, {{u"echo", 0}}), kOk);
    // The target is a good state file, so the refusal comes from the link alone. The reason is the
    // system's text for ELOOP, which open gives for a link under O_NOFOLLOW.
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    std::vector<HeldName> read;
    std::string why;
    EXPECT_EQ(readNameState(path_, &read, &why), kBadValue);
    EXPECT_EQ(why, "Too many levels of symbolic links");
    // Opening a FIFO to read normally blocks until a writer comes, and none does here, so the read
    // must also return without waiting.
    ASSERT_EQ(::mkfifo((directory_ + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(readNameState(directory_ + "/fifo", &read, &why), kBadValue);
    EXPECT_EQ(why, "not a regular file");

    // A link where the temporary file goes is removed, not written through.
    ASSERT_EQ(::symlink(target.c_str(), (path_ + ".new").c_str()), 0);
    // Both path_ and the temporary name are links to the target at this point. The target keeps
    // "echo" and path_ then reads as "other", so the write replaced the link at path_ with a file
    // of its own.
    ASSERT_EQ(writeNameState(path_, {{u"other", kAlice}}), kOk);
    ASSERT_EQ(readNameState(target, &read), kOk);
    EXPECT_EQ(read, (std::vector<HeldName>{{u"echo", 0}}));
    ASSERT_EQ(readNameState(path_, &read), kOk);
    EXPECT_EQ(read, (std::vector<HeldName>{{u"other", kAlice}}));
}

}  // namespace
}  // namespace velorin::servicemanager

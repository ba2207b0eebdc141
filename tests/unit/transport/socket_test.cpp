/*
 * Tests the socket helpers against real Unix sockets: listening, connecting, peer credentials,
 * socket pairs and the blocking mode. The fixture gives each test a fresh directory and remembers
 * the paths handed out, so that TearDown can remove them. Several tests depend on what is at a
 * path beforehand: a live listener, a stale socket file, a regular file or nothing.
 */
#include "transport/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "transport_test_util.h"

namespace velorin::transport {
namespace {

using testing::isCloseOnExec;
using testing::isNonBlocking;

class SocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = "/tmp/velorin-socket-test-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the
        // directory name is known only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files go first. A path recorded twice, or
        // never created, merely makes unlink fail, which is ignored.
        for (const std::string& path : created_) {
            ::unlink(path.c_str());
        }
        ::rmdir(directory_.c_str());
    }

    std::string path(const std::string& name) {
        // Only records the name and creates nothing. Asking for the same name again gives the same
        // path.
        created_.push_back(directory_ + "/" + name);
        return created_.back();
    }

    // A socket file that nobody listens on, as a process that ended leaves it.
    void makeStaleSocket(const std::string& file) {
        // bind creates the file, and closing the socket on return does not remove it. As listen is
        // never called, a later connect finds the file but nobody behind it.
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Leaves the last byte untouched, so the zeroed address keeps its terminator.
        file.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ASSERT_EQ(
            ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    }

    std::string directory_;
    std::vector<std::string> created_;
};

TEST_F(SocketTest, ListenAcceptAndLearnThePeer) {
    UniqueFd listener;
    ASSERT_EQ(listenAt(path("live"), 4, &listener), kOk);
    EXPECT_TRUE(isCloseOnExec(listener.get()));
    EXPECT_TRUE(isNonBlocking(listener.get()));

    UniqueFd client;
    // The connection completes against the backlog before it is accepted, which lets one thread
    // play both sides. The listener does not block, so accept4 needs the client to be there
    // already.
    ASSERT_EQ(connectTo(path("live"), &client), kOk);
    EXPECT_TRUE(isCloseOnExec(client.get()));
    EXPECT_FALSE(isNonBlocking(client.get()));
    UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server.valid());

    // Both ends belong to this process, so each must report its own ids as those of the peer.
    for (const int end : {client.get(), server.get()}) {
        PeerCredentials peer;
        ASSERT_EQ(peerCredentials(end, &peer), kOk);
        EXPECT_EQ(peer.pid, ::getpid());
        EXPECT_EQ(peer.uid, ::getuid());
        EXPECT_EQ(peer.gid, ::getgid());
    }
    PeerCredentials unused;
    EXPECT_EQ(peerCredentials(-1, &unused), kBadValue);
}

TEST_F(SocketTest, ConnectReportsWhyItFailed) {
    // Fills up to the limit exactly: the directory has 31 characters and the slash one, leaving
    // kMaxSocketPathBytes - 32 for the name.
    const std::string longest =
        directory_ + "/" + std::string(kMaxSocketPathBytes - directory_.size() - 1, 'n');
    ASSERT_EQ(longest.size(), kMaxSocketPathBytes);
    makeStaleSocket(path("stale"));
    struct Case {
        const char* name;
        std::string path;
        status_t expected;
    };
    // The longest path gets as far as the lookup and is merely absent; one more character is a bad
    // value. The explicit length 8 keeps the zero byte inside the string, where a C string would
    // end at "/tmp/a".
    const Case cases[] = {
        {"empty path", "", kBadValue},
        {"path too long", longest + "x", kBadValue},
        {"embedded terminator", std::string("/tmp/a\0b", 8), kBadValue},
        {"longest path, absent", longest, kNameNotFound},
        {"absent", path("absent"), kNameNotFound},
        {"absent directory", directory_ + "/none/socket", kNameNotFound},
        {"nobody listening", path("stale"), kDeadObject},
    };
    for (const Case& c : cases) {
        UniqueFd socket;
        EXPECT_EQ(connectTo(c.path, &socket), c.expected) << c.name;
        EXPECT_FALSE(socket.valid()) << c.name;
    }
}

TEST_F(SocketTest, ConnectWithoutPermissionIsPermissionDenied) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root passes permission checks";
    }
    UniqueFd listener;
    ASSERT_EQ(listenAt(path("private"), 4, &listener), kOk);
    // Connecting needs write permission on the socket file. The listener is still alive, so the
    // mode is the only reason to fail.
    ASSERT_EQ(::chmod(path("private").c_str(), 0), 0);
    UniqueFd socket;
    EXPECT_EQ(connectTo(path("private"), &socket), kPermissionDenied);
}

TEST_F(SocketTest, ListenReplacesOnlyASocketThatNobodyServes) {
    UniqueFd live;
    ASSERT_EQ(listenAt(path("live"), 4, &live), kOk);
    UniqueFd second;
    EXPECT_EQ(listenAt(path("live"), 4, &second), kAlreadyExists);
    UniqueFd client;
    EXPECT_EQ(connectTo(path("live"), &client), kOk) << "the first listener keeps its path";

    const int file = ::open(path("file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    EXPECT_EQ(listenAt(path("file"), 4, &second), kAlreadyExists);
    struct stat status {};
    EXPECT_EQ(::lstat(path("file").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << "a file that is not a socket is left alone";

    makeStaleSocket(path("stale"));
    ASSERT_EQ(listenAt(path("stale"), 4, &second), kOk);
    // Reaching a listener proves that the file was replaced; the stale one would give kDeadObject.
    EXPECT_EQ(connectTo(path("stale"), &client), kOk);

    EXPECT_EQ(listenAt(directory_ + "/none/socket", 4, &second), kNameNotFound);
}

TEST(SocketPairTest, MakesConnectedCloseOnExecBlockingSockets) {
    UniqueFd first;
    UniqueFd second;
    ASSERT_EQ(makeSocketPair(&first, &second), kOk);
    for (const int fd : {first.get(), second.get()}) {
        EXPECT_TRUE(isCloseOnExec(fd));
        EXPECT_FALSE(isNonBlocking(fd));
    }
    const char byte = 'v';
    ASSERT_EQ(::write(first.get(), &byte, 1), 1);
    char received = 0;
    ASSERT_EQ(::read(second.get(), &received, 1), 1);
    EXPECT_EQ(received, byte);

    // Switched on and off again, since a helper that only sets the flag would pass the first
    // check.
    ASSERT_EQ(setNonBlocking(first.get(), true), kOk);
    EXPECT_TRUE(isNonBlocking(first.get()));
    ASSERT_EQ(setNonBlocking(first.get(), false), kOk);
    EXPECT_FALSE(isNonBlocking(first.get()));
    EXPECT_EQ(setNonBlocking(-1, true), kBadValue);
}

}  // namespace
}  // namespace velorin::transport

#include "name_state_keeper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "daemon_test_support.h"
#include "wait_limits.h"

namespace velorin::servicemanager {
namespace {

using testing::TestClient;

const std::vector<HeldName> kFirst{{u"first", 1000}};
const std::vector<HeldName> kSecond{{u"second", 1000}};
const std::vector<HeldName> kThird{{u"third", 1001}};
const std::vector<HeldName> kLast{{u"last", 0}, {u"third", 1001}};

// A write function that records each state it is given, and holds each write while the test
// holds it, as a stalled disk would. A write made on the thread that made this object (the test's,
// when it hands a keeper its states) is recorded as such and not held, as the test would wait on
// itself.
class HeldWrites {
  public:
    NameStateKeeper::WriteFunction function() {
        return
            [this](const std::string&, const std::vector<HeldName>& names) { return take(names); };
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // True once `count` writes have begun, false when they have not within the wait limit.
    bool begun(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHandoffLimit, [&] { return written_.size() >= count; });
    }
    std::vector<std::vector<HeldName>> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    bool onHandingThread() {
        std::lock_guard lock(mutex_);
        return onHandingThread_;
    }

  private:
    status_t take(const std::vector<HeldName>& names) {
        std::unique_lock lock(mutex_);
        written_.push_back(names);
        changed_.notify_all();
        if (std::this_thread::get_id() == handingThread_) {
            onHandingThread_ = true;
            return kOk;
        }
        // Bounded, so that a keeper that never lets go fails the test instead of hanging it.
        changed_.wait_for(lock, kHandoffLimit, [this] { return !held_; });
        return kOk;
    }

    const std::thread::id handingThread_ = std::this_thread::get_id();  // the test's
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<HeldName>> written_;
    bool held_ = false;
    bool onHandingThread_ = false;
};

// The statuses a keeper reports, from its thread.
class Reports {
  public:
    NameStateKeeper::Report function() {
        return [this](status_t status) {
            {
                std::lock_guard lock(mutex_);
                statuses_.push_back(status);
            }
            changed_.notify_all();
        };
    }
    std::vector<status_t> after(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kHandoffLimit, [&] { return statuses_.size() >= count; });
        return statuses_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<status_t> statuses_;
};

TEST(NameStateKeeperTest, HandsEachStateToItsThreadAndWritesTheLatestAfterTheOneUnderWay) {
    HeldWrites writes;
    Reports reports;
    writes.hold();
    NameStateKeeper keeper("unused", reports.function(), writes.function());
    keeper.write(kFirst);
    ASSERT_TRUE(writes.begun(1)) << "the first state was never written";
    EXPECT_FALSE(writes.onHandingThread()) << "the state was written on the thread that gave it";

    // While that write is held up, the caller goes on; the newer state replaces the one waiting.
    keeper.write(kSecond);
    keeper.write(kThird);
    writes.release();
    ASSERT_TRUE(writes.begun(2));
    EXPECT_EQ(keeper.finish(kLast), kOk);
    EXPECT_EQ(writes.written(), (std::vector<std::vector<HeldName>>{kFirst, kThird, kLast}));
    EXPECT_EQ(reports.after(3), (std::vector<status_t>{kOk, kOk, kOk}));

    keeper.write(kSecond);
    EXPECT_EQ(writes.written().size(), 3u) << "a state handed over after the end was written";
}

// A private directory, removed with what the keeper wrote in it.
class NameStateKeeperFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velorin-keeper-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        path_ = directory_ + "/names";
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        ::rmdir(directory_.c_str());
    }

    std::string directory_;
    std::string path_;
};

TEST_F(NameStateKeeperFileTest, TheEndWritesTheLastStateWholeAndFailuresAreReported) {
    {
        Reports reports;
        NameStateKeeper keeper(path_, reports.function());
        keeper.write(kFirst);
        EXPECT_EQ(keeper.finish(kLast), kOk);
        std::vector<HeldName> read;
        ASSERT_EQ(readNameState(path_, &read), kOk);
        EXPECT_EQ(read, kLast);
        EXPECT_NE(::access((path_ + ".new").c_str(), F_OK), 0) << "the temporary file is left";
    }
    {
        // Its end without a last state still writes the one handed over.
        NameStateKeeper keeper(path_, nullptr);
        keeper.write(kThird);
    }
    std::vector<HeldName> read;
    ASSERT_EQ(readNameState(path_, &read), kOk);
    EXPECT_EQ(read, kThird);

    Reports reports;
    NameStateKeeper keeper(directory_ + "/missing/names", reports.function());
    keeper.write(kFirst);
    const std::vector<status_t> statuses = reports.after(1);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0], kOk);
    EXPECT_NE(keeper.finish(kLast), kOk);
}

// A daemon whose names' state goes through HeldWrites, held from the start.
class DaemonNamesTest : public testing::DaemonTest {
  protected:
    void prepare(Daemon& daemon) override {
        writes_.hold();
        daemon.keepNames(nameStatePath(path_), writes_.function());
    }

    HeldWrites writes_;
};

// The loop serves while a write is held up, and its end writes the names held last.
TEST_F(DaemonNamesTest, TheLoopServesWhileTheNamesAreWrittenAndItsEndWritesTheLast) {
    UniqueFd firstChannel;
    UniqueFd secondChannel;
    {
        TestClient service(path_);
        ASSERT_EQ(service.registerName(String16("kept"), &firstChannel), kOk);
        ASSERT_TRUE(writes_.begun(1)) << "the names were never written";

        // The write is held up: the daemon looks names up, registers and lists them all the same.
        TestClient caller(path_);
        protocol::FindReply found;
        EXPECT_EQ(caller.lookUp(String16("kept"), &found), kOk);
        EXPECT_TRUE(found.found);
        EXPECT_EQ(service.registerName(String16("also.kept"), &secondChannel), kOk);
        std::vector<String16> names;
        bool more = true;
        EXPECT_EQ(caller.list(std::nullopt, &names, &more), kOk);
        EXPECT_EQ(names, (std::vector<String16>{"also.kept", "kept"}));
    }
    writes_.release();
    stopDaemon();

    const std::vector<std::vector<HeldName>> written = writes_.written();
    ASSERT_FALSE(written.empty());
    std::vector<HeldName> last = written.back();
    std::sort(last.begin(), last.end(),
              [](const HeldName& a, const HeldName& b) { return a.name < b.name; });
    EXPECT_EQ(last, (std::vector<HeldName>{{u"also.kept", ::geteuid()}, {u"kept", ::geteuid()}}))
        << "the end did not write the names held last";
}

}  // namespace
}  // namespace velorin::servicemanager

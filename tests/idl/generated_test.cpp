// The generated C++ of rich.vif and of the two versions of evolution_*.vif, in one process: every
// type's round trip through a proxy and a service, what a service answers to malformed requests,
// and old and new peers of one interface together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "edges.h"
#include "evolution_new.h"
#include "evolution_old.h"
#include "rich.h"

namespace velorin::test {
namespace {

using namespace std::literals;
using rich::Point;
using rich::Sample;
using rich::StoreProxy;
using Bytes = std::vector<uint8_t>;
namespace evolution_old = velorin::example::evolution_old;
namespace evolution_new = velorin::example::evolution_new;

// Returns the read end of a pipe that already holds the text. The write end closes on return, so a
// reader gets the text and then end of file instead of waiting for more. Nobody reads while the
// text is written, so it must fit in the pipe's buffer.
UniqueFd pipeWithText(const std::string& text) {
    int fds[2] = {-1, -1};
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the code
    // goes on, with both ends still -1.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    EXPECT_EQ(::write(writeEnd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return readEnd;
}

// Reads until end of file or an error, which look the same to the caller. It uses up what a pipe
// holds, so a second call on the same pipe returns an empty string.
std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

// Keeps what it is given and counts the handlers that ran.
class Store : public rich::StoreService {
  public:
    // Each handler raises this before doing anything else, so a call that a handler itself refuses
    // is counted too. An unchanged count means the request was turned away before reaching a
    // handler.
    int handled = 0;
    // The samples own their descriptors, so these stay open for as long as the store keeps them.
    std::vector<Sample> samples;
    std::vector<String16> reasons;
    CallerInfo lastCaller;

  protected:
    status_t echo(const CallerInfo& /*caller*/, bool flag, int32_t small, int64_t large,
                  uint32_t positive, uint64_t huge, double ratio, const String16& name,
                  const Bytes& blob, bool* flag2, int32_t* small2, int64_t* large2,
                  uint32_t* positive2, uint64_t* huge2, double* ratio2, String16* name2,
                  Bytes* blob2) override {
        ++handled;
        *flag2 = flag;
        *small2 = small;
        *large2 = large;
        *positive2 = positive;
        *huge2 = huge;
        *ratio2 = ratio;
        *name2 = name;
        *blob2 = blob;
        return kOk;
    }
    status_t put(const CallerInfo& /*caller*/, Sample sample, int32_t* count) override {
        ++handled;
        // Moving hands the record's descriptor over to the store. The count is taken afterwards,
        // so the first put answers 1.
        samples.push_back(std::move(sample));
        *count = static_cast<int32_t>(samples.size());
        return kOk;
    }
    status_t get(const CallerInfo& /*caller*/, int32_t index, Sample* sample) override {
        ++handled;
        // With two samples kept, 0 and 1 pass, while 2 and -1 get kBadValue. The sign is tested
        // before the cast to an unsigned type.
        if (index < 0 || static_cast<size_t>(index) >= samples.size())
            return kBadValue;
        const Sample& kept = samples[static_cast<size_t>(index)];
        // A copy of the record, its descriptor duplicated by the writer.
        sample->flag = kept.flag;
        sample->small = kept.small;
        sample->large = kept.large;
        sample->positive = kept.positive;
        sample->huge = kept.huge;
        sample->ratio = kept.ratio;
        sample->name = kept.name;
        sample->blob = kept.blob;
        // The result needs a descriptor of its own, so that closing it leaves the kept one open.
        // Both still refer to the same pipe, so text read through one is gone for the other.
        sample->file = UniqueFd(::dup(kept.file.get()));
        sample->names = kept.names;
        sample->points = kept.points;
        sample->nickname = kept.nickname;
        sample->origin = kept.origin;
        sample->extra = kept.extra;
        return kOk;
    }
    // Folds its inputs into results a test can predict: values count as they are, a true flag adds
    // 1000 and a point adds a million times x + y, so with small inputs the total shows which list
    // was lost.
    status_t lists(const CallerInfo& /*caller*/, const std::vector<int32_t>& values,
                   const std::vector<bool>& flags, const std::vector<std::vector<String16>>& nested,
                   const std::optional<std::vector<Point>>& maybe, int64_t* total,
                   std::optional<String16>* names) override {
        ++handled;
        int64_t sum = 0;
        for (const int32_t value : values)
            sum += value;
        for (const bool flag : flags)
            sum += flag ? 1000 : 0;
        if (maybe) {
            for (const Point& point : *maybe)
                sum += 1'000'000 * (point.x + point.y);
        }
        *total = sum;
        // names is set just when there is an outer list to join; otherwise it is left alone and
        // should reach the client as absent. Every inner list adds a closing bar, even an empty
        // one, which keeps empty lists visible in the result.
        if (!nested.empty()) {
            String16 joined;
            for (const auto& inner : nested) {
                for (const String16& name : inner)
                    joined.append(name.view());
                joined.append(u"|");
            }
            *names = std::move(joined);
        }
        return kOk;
    }
    // The handler owns the descriptor it is given and reads it to the end, so the write end must
    // be closed by then. The second result is a new pipe, which tests a descriptor travelling
    // back.
    status_t readFile(const CallerInfo& /*caller*/, UniqueFd file, Bytes* content,
                      UniqueFd* again) override {
        ++handled;
        const std::string text = readAll(file.get());
        content->assign(text.begin(), text.end());
        *again = pipeWithText("again");
        return kOk;
    }
    status_t watch(const CallerInfo& /*caller*/, const rich::WatcherProxy& /*watcher*/) override {
        ++handled;
        return kOk;
    }
    // The status tells the test what arrived: kNameNotFound means the handler did run and saw a
    // null watcher.
    status_t unwatch(const CallerInfo& /*caller*/, const rich::WatcherProxy& watcher) override {
        ++handled;
        return watcher ? kOk : kNameNotFound;
    }
    status_t poke(const CallerInfo& /*caller*/, const String16& reason) override {
        ++handled;
        reasons.push_back(reason);
        return kOk;
    }
    status_t whoCalls(const CallerInfo& caller, int32_t* pid, uint32_t* uid) override {
        ++handled;
        lastCaller = caller;
        *pid = caller.pid;
        *uid = caller.uid;
        return kOk;
    }
    status_t self(const CallerInfo& /*caller*/, rich::StoreProxy* store) override {
        ++handled;
        *store = nullptr;  // a required reference left null: the caller gets kBadValue
        return kOk;
    }
    // Hands the optional back untouched, so a test can tell an absent value from an empty one.
    status_t optionalBlob(const CallerInfo& /*caller*/, const std::optional<Bytes>& blob,
                          std::optional<Bytes>* blob2) override {
        ++handled;
        *blob2 = blob;
        return kOk;
    }
    // Returns at once whatever the argument.
    status_t sleep(const CallerInfo& /*caller*/, int32_t /*milliseconds*/) override {
        ++handled;
        return kOk;
    }
    status_t pokes(const CallerInfo& /*caller*/, std::vector<String16>* reasonsSoFar) override {
        ++handled;
        *reasonsSoFar = reasons;
        return kOk;
    }
};

// GoogleTest builds a new fixture for each test, so each starts with an empty store and a handled
// count of 0. The proxy is made from the store, so the store must be declared first.
class GeneratedCodeTest : public ::testing::Test {
  protected:
    sp<Store> store = sp<Store>::make();
    StoreProxy proxy{store};
};

TEST_F(GeneratedCodeTest, EveryScalarStringAndBytesRoundTrip) {
    // The rows cover zeros and empties, the smallest and largest integers, negative zero,
    // infinity, the smallest positive double, text beyond ASCII and a blob of 1000 bytes.
    const struct {
        bool flag;
        int32_t small;
        int64_t large;
        uint32_t positive;
        uint64_t huge;
        double ratio;
        String16 name;
        Bytes blob;
    } cases[] = {
        {false, 0, 0, 0, 0, 0.0, String16(), {}},
        {true, INT32_MIN, INT64_MIN, 0, 0, -0.0, String16("a"), {1}},
        {true,
         INT32_MAX,
         INT64_MAX,
         UINT32_MAX,
         UINT64_MAX,
         std::numeric_limits<double>::infinity(),
         String16("\xF0\x9F\x98\x80 \xC3\xA9"sv),
         {0, 0xff, 7, 8, 9}},
        {false, -1, -1, 1, 1, std::numeric_limits<double>::denorm_min(), String16("abc"),
         Bytes(1000, 0x5a)},
    };
    for (const auto& c : cases) {
        // Each output starts with a value that its row does not expect, so a result left unwritten
        // fails the comparison.
        bool flag = !c.flag;
        int32_t small = 7;
        int64_t large = 7;
        uint32_t positive = 7;
        uint64_t huge = 7;
        double ratio = 7;
        String16 name("x");
        Bytes blob{7};
        ASSERT_EQ(proxy.echo(c.flag, c.small, c.large, c.positive, c.huge, c.ratio, c.name, c.blob,
                             &flag, &small, &large, &positive, &huge, &ratio, &name, &blob),
                  kOk);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(small, c.small);
        EXPECT_EQ(large, c.large);
        EXPECT_EQ(positive, c.positive);
        EXPECT_EQ(huge, c.huge);
        // Negative zero equals zero under ==, so the sign is compared separately; the second row
        // depends on it.
        EXPECT_EQ(std::signbit(ratio), std::signbit(c.ratio));
        EXPECT_EQ(ratio, c.ratio);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(blob, c.blob);
    }
}

TEST_F(GeneratedCodeTest, RecordsListsOptionalsAndDescriptorsRoundTrip) {
    // Sets every field, with an empty string in the middle of a list and an empty but present
    // extra, the values easiest to lose on the way.
    Sample full;
    full.flag = true;
    full.small = -5;
    full.large = 1LL << 40;
    full.positive = 9;
    full.huge = UINT64_MAX;
    full.ratio = 2.5;
    full.name = String16("full");
    full.blob = {1, 2, 3};
    full.file = pipeWithText("first");
    full.names = {String16("a"), String16(), String16("ccc")};
    full.points = {{1, 2}, {-3, 4}};
    full.nickname = String16("nick");
    full.origin = Point{7, 8};
    full.extra = std::vector<int32_t>{};
    // All but the descriptor keeps its default. The descriptor has to be open, since a record
    // without one cannot be written.
    Sample bare;
    bare.file = pipeWithText("second");

    int32_t count = 0;
    ASSERT_EQ(proxy.put(full, &count), kOk);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(proxy.put(bare, &count), kOk);
    EXPECT_EQ(count, 2);

    Sample got;
    ASSERT_EQ(proxy.get(0, &got), kOk);
    EXPECT_TRUE(got.flag);
    EXPECT_EQ(got.small, -5);
    EXPECT_EQ(got.large, 1LL << 40);
    EXPECT_EQ(got.huge, UINT64_MAX);
    EXPECT_EQ(got.ratio, 2.5);
    EXPECT_EQ(got.name, String16("full"));
    EXPECT_EQ(got.blob, (Bytes{1, 2, 3}));
    // full can still be compared here because the proxy only read it; put did not take its
    // contents.
    EXPECT_EQ(got.names, full.names);
    ASSERT_EQ(got.points.size(), 2u);
    EXPECT_EQ(got.points[1].x, -3);
    EXPECT_EQ(got.nickname, String16("nick"));
    ASSERT_TRUE(got.origin);
    EXPECT_EQ(got.origin->y, 8);
    // An empty list that was present must come back present, not as nullopt.
    EXPECT_EQ(got.extra, std::vector<int32_t>{});
    EXPECT_EQ(readAll(got.file.get()), "first");

    // A record read into one that held values: what is absent is absent.
    ASSERT_EQ(proxy.get(1, &got), kOk);
    EXPECT_EQ(got.nickname, std::nullopt);
    EXPECT_EQ(got.origin.has_value(), false);
    EXPECT_EQ(got.extra, std::nullopt);
    EXPECT_TRUE(got.names.empty());
    EXPECT_EQ(readAll(got.file.get()), "second");

    // Two samples are stored, so 2 is the first index out of range.
    EXPECT_EQ(proxy.get(2, &got), kBadValue);  // the handler's status

    int64_t total = 0;
    // Starts with a value so that the absent result has to clear it.
    std::optional<String16> names = String16("stale");
    ASSERT_EQ(proxy.lists({1, 2, 3}, {true, false, true}, {}, std::nullopt, &total, &names), kOk);
    // 1 + 2 + 3 is 6, and the two true flags add 2000. No nested list was sent, so names comes
    // back absent.
    EXPECT_EQ(total, 2006);
    EXPECT_EQ(names, std::nullopt);
    ASSERT_EQ(proxy.lists({}, {}, {{String16("a"), String16("b")}, {}}, std::vector<Point>{{1, 1}},
                          &total, &names),
              kOk);
    // The point {1, 1} gives 1,000,000 * 2. The first inner list gives "ab|" and the empty one
    // adds another bar.
    EXPECT_EQ(total, 2'000'000);
    EXPECT_EQ(names, String16("ab||"));

    std::optional<Bytes> blob = Bytes{1};
    ASSERT_EQ(proxy.optionalBlob(std::nullopt, &blob), kOk);
    EXPECT_EQ(blob, std::nullopt);
    // blob is nullopt from the call before, so this also shows that an empty blob is sent as
    // present.
    ASSERT_EQ(proxy.optionalBlob(Bytes{}, &blob), kOk);
    EXPECT_EQ(blob, Bytes{});

    Bytes content;
    UniqueFd again;
    const UniqueFd file = pipeWithText("contents");
    ASSERT_EQ(proxy.readFile(file, &content, &again), kOk);
    EXPECT_EQ(std::string(content.begin(), content.end()), "contents");
    EXPECT_EQ(readAll(again.get()), "again");
    EXPECT_TRUE(file);  // what a proxy sends stays the caller's
}

TEST_F(GeneratedCodeTest, HandlersSeeTheirCallerAndOneWayCallsArrive) {
    int32_t pid = 0;
    // Starts at 1 because root's id is 0: when the tests run as root, an unwritten result starting
    // at 0 would pass.
    uint32_t uid = 1;
    ASSERT_EQ(proxy.whoCalls(&pid, &uid), kOk);
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ(uid, ::getuid());

    ASSERT_EQ(proxy.poke(String16("first")), kOk);
    ASSERT_EQ(proxy.poke(String16("second")), kOk);
    std::vector<String16> reasons;
    // A two-way call after two one-way ones. The check needs both pokes handled, in the order
    // sent, before this one is answered.
    ASSERT_EQ(proxy.pokes(&reasons), kOk);
    EXPECT_EQ(reasons, (std::vector<String16>{String16("first"), String16("second")}));
}

TEST_F(GeneratedCodeTest, AServiceDescribesItsInterface) {
    Parcel reply;
    // The description is asked for with an empty request, without the interface token that the
    // methods require. It is answered without a handler, which the count of 0 at the end confirms.
    ASSERT_EQ(store->invoke(rich::StoreService::kDescriptionCode, Parcel(), &reply, 0), kOk);
    String16 description;
    ASSERT_EQ(reply.readString16(&description), kOk);
    const std::u16string_view text = description.view();
    EXPECT_TRUE(text.starts_with(u"namespace velorin.test.rich;\n"));
    // Only pieces of the text are matched, so other declarations in the interface file can change
    // without touching this test.
    EXPECT_NE(text.find(u"interface Store token \"velorin.test.IStore\" {\n"
                        u"    echo(flag: bool, small: i32"),
              std::u16string_view::npos);
    EXPECT_NE(text.find(u"    oneway poke(reason: string) = 8;\n"), std::u16string_view::npos);
    EXPECT_EQ(store->handled, 0);
}

TEST(GeneratedEdgesTest, AnInterfaceWithNoMethodsKnowsNoCodeButItsDescription) {
    // Compiles with an empty body, which shows that the generated base leaves nothing pure virtual
    // when the interface has no methods.
    class Empty : public edges::EmptyService {};
    const auto empty = sp<Empty>::make();
    Parcel request;
    // The token is right, so the refusal below can come only from the code.
    ASSERT_EQ(request.writeInterfaceToken(String16(edges::EmptyService::kToken)), kOk);
    Parcel reply;
    EXPECT_EQ(empty->invoke(1, request, &reply, 0), kUnknownTransaction);
    // reply is used again, so the text read below comes out right only if the refused call left
    // nothing in it.
    ASSERT_EQ(empty->invoke(edges::EmptyService::kDescriptionCode, Parcel(), &reply, 0), kOk);
    EXPECT_EQ(reply.readString16(),
              String16("namespace velorin.test.edges;\n"
                       "record Unused { a: i32; }\n"
                       "interface Empty token \"velorin.test.IEmpty\" {\n}\n"));
}

TEST_F(GeneratedCodeTest, RefusesWhatCannotBeSentOrReceived) {
    // A proxy without a service must fail before it touches its results; the null pointers would
    // crash it otherwise.
    EXPECT_EQ(StoreProxy().whoCalls(nullptr, nullptr), kInvalidOperation);
    EXPECT_EQ(proxy.watch(nullptr), kBadValue);        // a required reference
    EXPECT_EQ(proxy.unwatch(nullptr), kNameNotFound);  // an optional one arrives as null
    StoreProxy self;
    EXPECT_EQ(proxy.self(&self), kBadValue);  // the service's required result was null
    Sample closed;  // its descriptor is not open: the request cannot be written
    int32_t count = 0;
    // A default Sample holds descriptor -1, so the failure comes while the request is being
    // written and the store is not reached.
    EXPECT_EQ(proxy.put(closed, &count), kBadValue);
    // watch and put left no mark on the count, so both were refused before a handler ran.
    EXPECT_EQ(store->handled, 2);  // unwatch and self
}

// The smallest service that can be passed as a reference; its method just reports success.
class Watcher : public rich::WatcherService {
  protected:
    status_t changed(const CallerInfo& /*caller*/, const String16& /*name*/,
                     int64_t /*value*/) override {
        return kOk;
    }
};

// A reference parameter takes a service object of this process as it takes a proxy received
// before, which a client passes on.
TEST_F(GeneratedCodeTest, AReferenceIsAServiceObjectOrAProxyReceived) {
    const auto watcher = sp<Watcher>::make();
    // The service object converts to the proxy type the parameter takes. kOk, not kNameNotFound,
    // shows that the handler saw a reference that was not null.
    EXPECT_EQ(proxy.unwatch(watcher), kOk);
    const rich::WatcherProxy received(watcher);
    EXPECT_EQ(received.object(), sp<IBinder>(watcher));
    EXPECT_EQ(proxy.unwatch(received), kOk);
    EXPECT_EQ(proxy.watch(received), kOk);
    EXPECT_EQ(received.changed("name", 1), kOk);
}

// A descriptor passed is lent: the call sends a duplicate, and the caller's stays open, whether
// a plain descriptor or one a UniqueFd owns.
TEST_F(GeneratedCodeTest, ADescriptorPassedStaysTheCallers) {
    const UniqueFd owned = pipeWithText("owned");
    Bytes content;
    UniqueFd again;
    ASSERT_EQ(proxy.readFile(owned, &content, &again), kOk);
    EXPECT_EQ(std::string(content.begin(), content.end()), "owned");
    // fcntl with F_GETFD returns -1 for a descriptor that is closed, so any other answer shows
    // this one is still open after the call.
    EXPECT_NE(::fcntl(owned.get(), F_GETFD), -1);
    const UniqueFd plain = pipeWithText("plain");
    // Passes the bare int this time. again still holds the descriptor from the first call, which
    // this result replaces.
    ASSERT_EQ(proxy.readFile(plain.get(), &content, &again), kOk);
    EXPECT_EQ(std::string(content.begin(), content.end()), "plain");
    EXPECT_NE(::fcntl(plain.get(), F_GETFD), -1);
    EXPECT_TRUE(again.valid());  // a result's descriptor is the caller's own
}

// A store that answers some methods later, from threads of its own, and implements no other.
class LaterStore : public rich::StoreService {
  public:
    // Destroying a std::thread that is still joinable ends the program. Joining in the destructor
    // body also comes before the members go, which the sleepLater thread still writes to.
    ~LaterStore() override { joinAnswerers(); }

    // Once they are done with their answers, first and second.
    void joinAnswerers() {
        // The list is cleared after joining, since joining a thread twice is an error. That allows
        // a call from the test and another from the destructor.
        for (std::thread& answerer : answerers_)
            answerer.join();
        answerers_.clear();
    }

    // Written by selfLater within the call and by sleepLater from another thread. After a sleep,
    // call joinAnswerers before reading it; the join also makes the thread's write visible.
    status_t secondAnswer = kOk;
    status_t inlineSecondAnswer = kOk;
    CallDeadline deadlineSeen;

  protected:
    // 0: a sample; 1: a status; 2: let go unanswered.
    void getLater(const CallerInfo& /*caller*/, int32_t index, Reply<Sample> reply) override {
        // The thread takes its own copy of reply, which keeps the call open after the handler
        // returns. For index 2 neither branch answers, so the last copy goes away with the thread
        // and the client gets kNoReply.
        answerers_.emplace_back([index, reply]() mutable {
            if (index == 0) {
                Sample sample;
                sample.small = 7;
                sample.file = pipeWithText("");  // a record's descriptor must be one
                (void)reply.send(sample);
            } else if (index == 1) {
                (void)reply.fail(kNameNotFound);
            }
        });
    }
    void selfLater(const CallerInfo& /*caller*/, Reply<StoreProxy> reply) override {
        // The refusal shows on both sides: send returns kBadValue to the service, and the client's
        // call ends with the same status.
        secondAnswer = reply.send(StoreProxy());  // a required reference left null
    }
    // Answered before the handler returns, with no call kept; a second answer is refused.
    void whoCallsLater(const CallerInfo& caller, Reply<int32_t, uint32_t> reply) override {
        (void)reply.send(caller.pid, caller.uid);
        // The zeros must not reach the client, which checks that it still gets the pid and uid
        // from the first answer.
        inlineSecondAnswer = reply.send(0, 0);
    }
    // Let go within the handler, unanswered.
    void optionalBlobLater(const CallerInfo& /*caller*/,
                           const std::optional<std::vector<uint8_t>>& /*blob*/,
                           Reply<std::optional<std::vector<uint8_t>>> /*reply*/) override {}
    void sleepLater(const CallerInfo& /*caller*/, int32_t /*milliseconds*/,
                    Reply<> reply) override {
        // Read before the thread starts and before any answer is sent, so the test can look at it
        // as soon as its call returns, without joining.
        deadlineSeen = reply.deadline();
        answerers_.emplace_back([this, reply]() mutable {
            (void)reply.send();
            // The first send may already have released the client, so this can run after the
            // client's call has returned.
            secondAnswer = reply.send();
        });
    }

  private:
    std::vector<std::thread> answerers_;
};

// The form of a method that answers later: its answer comes from another thread, as results, a
// status, or kNoReply when it is let go; it is answered once; a method implemented in neither form
// is unknown. A call made within a call takes the caller's deadline along.
TEST(GeneratedLaterTest, HandlersThatAnswerLaterGiveResultsAStatusOrNoReply) {
    const auto store = sp<LaterStore>::make();
    const StoreProxy later(store);
    Sample sample;
    EXPECT_EQ(later.get(0, &sample), kOk);
    EXPECT_EQ(sample.small, 7);
    EXPECT_EQ(later.get(1, &sample), kNameNotFound);
    EXPECT_EQ(later.get(2, &sample), kNoReply);
    StoreProxy self;
    EXPECT_EQ(later.self(&self), kBadValue);
    EXPECT_EQ(store->secondAnswer, kBadValue);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    {
        // The deadline applies to calls made while scope lives. The block ends it, so the later
        // sleep runs without one.
        const CallDeadlineScope scope(deadline);
        EXPECT_EQ(later.sleep(1), kOk);
    }
    // Exact equality: the handler sees the very time point that was set, not one worked out again
    // from the time remaining.
    EXPECT_EQ(store->deadlineSeen, deadline);
    // Waits for the second send in the answering thread, whose status is checked next.
    store->joinAnswerers();
    EXPECT_EQ(store->secondAnswer, kInvalidOperation) << "a call answered twice";
    EXPECT_EQ(later.sleep(1), kOk);
    EXPECT_EQ(store->deadlineSeen, std::nullopt) << "a deadline outside every call";
    std::vector<String16> reasons;
    // LaterStore overrides neither pokes nor pokesLater, so the generated default answers.
    EXPECT_EQ(later.pokes(&reasons), kUnknownTransaction);

    // Answered, or let go, before the handler returns: the same outcomes as from another thread.
    int32_t pid = 0;
    uint32_t uid = 1;
    EXPECT_EQ(later.whoCalls(&pid, &uid), kOk);
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ(uid, ::getuid());
    EXPECT_EQ(store->inlineSecondAnswer, kInvalidOperation);
    std::optional<std::vector<uint8_t>> blob;
    EXPECT_EQ(later.optionalBlob(std::vector<uint8_t>{1}, &blob), kNoReply);
}

class Recorder : public TextOutput {
  public:
    // Text may come in several pieces and is given with a length, so it is appended by that length
    // without relying on a closing zero.
    void writeText(const char* text, size_t length) override { written.append(text, length); }
    std::string written;
};

TEST(GeneratedRecordTest, RecordsCompareFieldByFieldAndPrint) {
    EXPECT_EQ((Point{1, 2}), (Point{1, 2}));
    // Each unequal pair differs in one field, first y and then x, so a comparison that skipped
    // either would fail.
    EXPECT_NE((Point{1, 2}), (Point{1, 3}));
    EXPECT_NE((Point{1, 2}), (Point{0, 2}));

    Recorder out;
    out << Point{1, -2};
    EXPECT_EQ(out.written, "Point{x: 1, y: -2}");

    // The descriptor stays -1, which does no harm here because the record is printed and not sent.
    Sample sample;
    sample.flag = true;
    sample.huge = UINT64_MAX;
    sample.ratio = 0.1;
    sample.name = String16("a\"b\\c\n\x01\xC3\xA9");
    sample.blob = {0x01, 0xff};
    sample.names = {String16("x"), String16("y")};
    sample.points = {{1, 2}};
    sample.nickname = String16("n");
    sample.extra = std::vector<int32_t>{};
    Recorder text;
    text << sample;
    EXPECT_EQ(text.written,
              "Sample{flag: true, small: 0, large: 0, positive: 0, huge: 18446744073709551615, "
              "ratio: 0.1, name: \"a\\\"b\\\\c\\n\\u0001\xC3\xA9\", blob: <01 ff>, file: fd -1, "
              "names: [\"x\", \"y\"], points: [Point{x: 1, y: 2}], nickname: \"n\", "
              "origin: null, extra: []}");
}

// Each request is its method's token and items cut short or spoiled: the service answers with a
// status and no handler runs.
TEST_F(GeneratedCodeTest, MalformedRequestsGetAStatusAndNeverReachAHandler) {
    // Writes a correct token before the items, so the refusal is due to the items or the code and
    // not to the token. EXPECT is used because ASSERT cannot stand in a function that returns a
    // value.
    const auto request = [](const std::function<void(Parcel&)>& items) {
        Parcel data;
        EXPECT_EQ(data.writeInterfaceToken(String16(StoreProxy::kToken)), kOk);
        items(data);
        return data;
    };
    // The expected statuses tell kinds of damage apart: data that ends too early gives
    // kNotEnoughData, an absent or different item kBadType, and an impossible value kBadValue.
    const struct {
        const char* name;
        uint32_t code;
        Parcel data;
        status_t expected;
    } cases[] = {
        {"no token", StoreProxy::kWhoCallsCode, Parcel(), kNotEnoughData},
        {"another token", StoreProxy::kWhoCallsCode,
         [] {
             Parcel p;
             EXPECT_EQ(p.writeInterfaceToken(String16("velorin.test.IOther")), kOk);
             return p;
         }(),
         kBadType},
        {"unknown code", 99, request([](Parcel&) {}), kUnknownTransaction},
        {"missing item", StoreProxy::kGetCode, request([](Parcel&) {}), kNotEnoughData},
        {"bool of 2", StoreProxy::kEchoCode, request([](Parcel& p) { p.writeInt32(2); }),
         kBadValue},
        {"list count past the data", StoreProxy::kListsCode,
         request([](Parcel& p) { p.writeInt32(1000); }), kNotEnoughData},
        {"list count of the largest int32", StoreProxy::kListsCode,
         request([](Parcel& p) { p.writeInt32(INT32_MAX); }), kNotEnoughData},
        {"absent required list", StoreProxy::kListsCode,
         request([](Parcel& p) { p.writeInt32(-1); }), kBadType},
        {"negative list count", StoreProxy::kListsCode,
         request([](Parcel& p) { p.writeInt32(-7); }), kBadValue},
        {"absent required record", StoreProxy::kPutCode,
         request([](Parcel& p) { p.writeInt32(-1); }), kBadType},
        {"record size past the data", StoreProxy::kPutCode,
         request([](Parcel& p) { p.writeInt32(64); }), kNotEnoughData},
        {"record size not aligned", StoreProxy::kPutCode, request([](Parcel& p) {
             // A size of 3 is not a multiple of four. The word after it makes sure there is enough
             // data, so the size itself is what gets refused.
             p.writeInt32(3);
             p.writeInt32(0);
         }),
         kBadValue},
        {"record fields past its size", StoreProxy::kPutCode, request([](Parcel& p) {
             p.writeInt32(4);  // room for the flag alone, then the rest outside the record
             p.writeBool(true);
             // These zeros would satisfy a reader that ran on past the record's 4 bytes. The
             // expected kBadType shows that reading stops at the record's end and the next
             // required field counts as absent.
             for (int i = 0; i < 40; ++i)
                 p.writeInt32(0);
         }),
         kBadType},
        {"descriptor item without its descriptor", StoreProxy::kReadFileCode,
         request([](Parcel& p) {
             // Written as plain integers, so the parcel carries the words of the item with no
             // descriptor behind them.
             p.writeInt32(3);
             p.writeInt32(0);
         }),
         kBadValue},
        {"object item where a descriptor goes", StoreProxy::kReadFileCode, request([](Parcel& p) {
             p.writeInt32(1);
             p.writeInt32(0);
         }),
         kBadType},
        {"null required reference", StoreProxy::kWatchCode,
         request([](Parcel& p) { EXPECT_EQ(p.writeStrongBinder(nullptr), kOk); }), kBadValue},
        {"string cut short", StoreProxy::kPokeCode, request([](Parcel& p) { p.writeInt32(10); }),
         kNotEnoughData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel reply;
        EXPECT_EQ(store->invoke(c.code, c.data, &reply, 0), c.expected);
        // The failure travels as the returned status alone, with no partly written reply beside
        // it.
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    // One check after the loop is enough, since the count only grows.
    EXPECT_EQ(store->handled, 0);
}

// Old and new peers of one interface, changed by the evolution rule: each reads what it knows,
// the new one reads what the old one never sends as absent, the old one skips what it does not
// know.
class Book {
  public:
    // A form that both versions of the interface can be stored in; note stays absent for an entry
    // that came through the old one.
    struct Kept {
        String16 key;
        int32_t value = 0;
        std::optional<String16> note;
    };
    std::vector<Kept> entries;
};

class OldBook : public evolution_old::BookService, public Book {
  protected:
    status_t add(const CallerInfo& /*caller*/, evolution_old::Entry entry,
                 int32_t* count) override {
        // Appends without looking for the key. If a key is added twice, find returns the earlier
        // entry, as it stops at the first match.
        entries.push_back({entry.key, entry.value, std::nullopt});
        *count = static_cast<int32_t>(entries.size());
        return kOk;
    }
    status_t find(const CallerInfo& /*caller*/, const String16& key,
                  evolution_old::Entry* entry) override {
        for (const Kept& kept : entries) {
            if (kept.key == key) {
                *entry = {kept.key, kept.value};
                return kOk;
            }
        }
        return kNameNotFound;
    }
};

class NewBook : public evolution_new::BookService, public Book {
  public:
    // Starts with a value, so finding nullopt later proves that add ran and was given no tags.
    std::optional<std::vector<String16>> lastTags = std::vector<String16>{String16("unset")};

  protected:
    status_t add(const CallerInfo& /*caller*/, evolution_new::Entry entry,
                 const std::optional<std::vector<String16>>& tags, int32_t* count,
                 std::optional<std::vector<String16>>* tagged) override {
        entries.push_back({entry.key, entry.value, entry.note});
        // Kept for the test to inspect and also sent back as a result, so tags can be followed in
        // both directions.
        lastTags = tags;
        *count = static_cast<int32_t>(entries.size());
        *tagged = tags;
        return kOk;
    }
    status_t find(const CallerInfo& /*caller*/, const String16& key,
                  evolution_new::Entry* entry) override {
        for (const Kept& kept : entries) {
            if (kept.key == key) {
                *entry = {kept.key, kept.value, kept.note};
                return kOk;
            }
        }
        return kNameNotFound;
    }
    status_t clear(const CallerInfo& /*caller*/) override {
        entries.clear();
        return kOk;
    }
};

TEST(InterfaceEvolutionTest, AnOldClientWorksWithANewService) {
    const auto book = sp<NewBook>::make();
    const evolution_old::BookProxy client(book);
    int32_t count = 0;
    ASSERT_EQ(client.add({String16("k"), 5}, &count), kOk);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(book->entries.size(), 1u);
    EXPECT_EQ(book->entries[0].note, std::nullopt);  // a field the old client never sends
    EXPECT_EQ(book->lastTags, std::nullopt);         // and a parameter
    // Put straight into the service's entry, so that the reply to find carries a field the old
    // client has no place for. The key and value must still be read correctly around it.
    book->entries[0].note = String16("kept by the new service");
    evolution_old::Entry entry;
    ASSERT_EQ(client.find(String16("k"), &entry), kOk);  // the new field is skipped
    EXPECT_EQ(entry.key, String16("k"));
    EXPECT_EQ(entry.value, 5);
}

TEST(InterfaceEvolutionTest, ANewClientWorksWithAnOldService) {
    const auto book = sp<OldBook>::make();
    const evolution_new::BookProxy client(book);
    int32_t count = 0;
    // Starts with a value, so the absent result has to clear it instead of leaving it as it was.
    std::optional<std::vector<String16>> tagged = std::vector<String16>{String16("stale")};
    // Sends a note and tags, neither of which the old service knows. The call must still succeed,
    // with the rest of the entry stored.
    ASSERT_EQ(client.add({String16("k"), 5, String16("a note")},
                         std::vector<String16>{String16("t")}, &count, &tagged),
              kOk);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(tagged, std::nullopt);  // a result the old service never sends
    evolution_new::Entry entry;
    // find has to clear this, or the client would take an old note for one the service sent.
    entry.note = String16("stale");
    ASSERT_EQ(client.find(String16("k"), &entry), kOk);
    EXPECT_EQ(entry.value, 5);
    EXPECT_EQ(entry.note, std::nullopt);             // the old service kept no note
    EXPECT_EQ(client.clear(), kUnknownTransaction);  // a method the old service does not have
}

}  // namespace
}  // namespace velorin::test

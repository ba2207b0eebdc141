/*
 * Checks that the echo sample returns the items it was sent, refuses a request that carries a
 * descriptor, and reports the caller's credentials.
 */
#include "echo_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "parcel/parcel_transport.h"
#include "sample_test_util.h"

namespace samples::testing {
namespace {

TEST(EchoServiceTest, AnswersWithTheItemsAfterTheToken) {
    // This list is both the request and the expected reply. An absent string stands next to an
    // empty one, and neither may come back as the other.
    const Items items = {i32(-1), s16(u"h\u00e9llo"), absent(), s16(u""), nullObject(), i32(7)};
    const Call calls[] = {
        {"nothing", EchoService::kEcho, {}, kOk, {}},
        {"one string", EchoService::kEcho, {s16(u"abc")}, kOk, {s16(u"abc")}},
        {"items of every kind", EchoService::kEcho, items, kOk, items},
    };
    expectCalls(*sp<EchoService>::make(), calls);
}

TEST(EchoServiceTest, RefusesDescriptorsItCannotSendBack) {
    Parcel data = request(EchoService::kToken, {i32(1)});
    // The descriptor is written by hand and the service invoked directly, because the item lists
    // that expectCalls takes have no kind for a descriptor.
    ASSERT_EQ(velorin::ParcelTransport::writeConnection(
                  data, velorin::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))),
              kOk);
    Parcel reply;
    EXPECT_EQ(sp<EchoService>::make()->invoke(EchoService::kEcho, data, &reply, 0), kBadType);
    EXPECT_EQ(reply.dataSize(), 0u);
}

TEST(EchoServiceTest, TellsCallersWhoTheyAre) {
    // Within the process, the runtime gives the process's own credentials.
    const Call calls[] = {
        {"who calls",
         EchoService::kWhoCalls,
         {},
         kOk,
         {i32(::getpid()), i32(static_cast<int32_t>(::getuid())),
          i32(static_cast<int32_t>(::getgid()))}},
        {"with an item", EchoService::kWhoCalls, {i32(0)}, kBadValue},
    };
    expectCalls(*sp<EchoService>::make(), calls);
}

}  // namespace
}  // namespace samples::testing

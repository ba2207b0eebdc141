// What every sample service shares: its token, and the checks that come before any handler.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "calculator_service.h"
#include "echo_service.h"
#include "launcher_service.h"
#include "sample_test_util.h"
#include "settings_service.h"

namespace samples::testing {
namespace {

using velorin::LocalObject;

// A service with what the tests below need to call it: its token, the codes it handles and one
// that it does not.
struct Hosted {
    sp<LocalObject> service;
    const char* token;
    std::vector<uint32_t> codes;
    uint32_t unknownCode;
};

std::vector<Hosted> allServices() {
    // Makes new objects on each call, so no state passes from one test to the next. A code added
    // to a service belongs in its list here, or the token check goes untested for it; if it takes
    // the number of unknownCode, that has to change as well.
    return {
        {sp<EchoService>::make(),
         EchoService::kToken,
         {EchoService::kEcho, EchoService::kWhoCalls},
         3},
        {sp<SettingsService>::make(),
         SettingsService::kToken,
         {SettingsService::kPut, SettingsService::kGet, SettingsService::kRemove,
          SettingsService::kCount},
         5},
        {sp<CalculatorService>::make(),
         CalculatorService::kToken,
         {CalculatorService::kAdd, CalculatorService::kSubtract, CalculatorService::kMultiply,
          CalculatorService::kDivide},
         5},
        {sp<LauncherService>::make(), LauncherService::kToken, {LauncherService::kLaunch}, 2},
    };
}

TEST(SampleServicesTest, AnswerTheTokenQueryWithTheirToken) {
    for (const Hosted& hosted : allServices()) {
        SCOPED_TRACE(hosted.token);
        Parcel reply;
        ASSERT_EQ(hosted.service->invoke(velorin::kTokenQueryCode, Parcel(), &reply, 0), kOk);
        // The query is sent without a token. Its reply must equal a request that has the token and
        // no items, so nothing may follow the token.
        EXPECT_EQ(bytesOf(reply), bytesOf(request(hosted.token, {})));
    }
}

TEST(SampleServicesTest, CheckTheTokenBeforeEveryCode) {
    struct Case {
        const char* name;
        // A plain function pointer: the lambdas below capture nothing and get the hosted service's
        // token as an argument, which lets a case spoil it slightly.
        Parcel (*make)(const char* token);
        velorin::status_t status;
    };
    // Where items follow the token they are two int32 values, a complete request for the
    // calculator, so a skipped token check would show as a success there. The token with an "x"
    // added must fail too: matching the beginning is not enough. With no data at all the status is
    // kNotEnoughData, not kBadType.
    const Case cases[] = {
        {"another service's token",
         [](const char*) {
             return request("velorin.sample.IOther", {i32(1), i32(2)});
         },
         kBadType},
        {"token with one unit more",
         [](const char* token) {
             return request((std::string(token) + "x").c_str(), {i32(1), i32(2)});
         },
         kBadType},
        {"empty token",
         [](const char*) {
             return request("", {i32(1), i32(2)});
         },
         kBadType},
        {"absent token",
         [](const char*) {
             Parcel data;
             writeItems(data, {absent(), i32(1), i32(2)});
             return data;
         },
         kBadType},
        {"empty request", [](const char*) { return Parcel(); }, kNotEnoughData},
    };
    for (const Hosted& hosted : allServices()) {
        for (const uint32_t code : hosted.codes) {
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message()
                             << hosted.token << " code " << code << ": " << c.name);
                Parcel reply;
                EXPECT_EQ(hosted.service->invoke(code, c.make(hosted.token), &reply, 0), c.status);
                // A refused call leaves nothing in the reply, not even a part of one.
                EXPECT_EQ(reply.dataSize(), 0u);
            }
        }
    }
}

TEST(SampleServicesTest, RefuseUnknownCodes) {
    for (const Hosted& hosted : allServices()) {
        // The token is right and no items follow, so the code is the sole reason to refuse. Zero
        // and the largest uint32 cover both ends of the range.
        for (const uint32_t code : {0u, hosted.unknownCode, 0xFFFFFFFFu}) {
            SCOPED_TRACE(::testing::Message() << hosted.token << " code " << code);
            Parcel reply;
            EXPECT_EQ(hosted.service->invoke(code, request(hosted.token, {}), &reply, 0),
                      kUnknownTransaction);
            EXPECT_EQ(reply.dataSize(), 0u);
        }
    }
}

}  // namespace
}  // namespace samples::testing

/*
 * Checks the settings sample as a store of string keys and values: what it keeps, which requests
 * it refuses, and its limits on lengths and on the number of keys. expectCalls makes the calls of
 * a table in order on one object, so most tables here are scripts in which a row depends on the
 * rows before it. Moving a row can change the counts and values that later rows expect.
 */
#include "settings_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sample_test_util.h"

namespace samples::testing {
namespace {

constexpr uint32_t kPut = SettingsService::kPut;
constexpr uint32_t kGet = SettingsService::kGet;
constexpr uint32_t kRemove = SettingsService::kRemove;
constexpr uint32_t kCount = SettingsService::kCount;

std::u16string units(size_t count) {
    return std::u16string(count, u'k');
}

// key(12) gives u"key12". The digits and letters are ASCII, so copying char by char into UTF-16 is
// enough.
std::u16string key(size_t number) {
    const std::string text = "key" + std::to_string(number);
    return std::u16string(text.begin(), text.end());
}

TEST(SettingsServiceTest, StoresReplacesAndRemoves) {
    // Two keys are stored, "theme" and "motd". Replacing the value of "theme" adds no key, so the
    // count is 2, and it is 1 after the removal. Removing replies with 1 when the key was there
    // and 0 when it was not.
    const Call calls[] = {
        {"empty store", kCount, {}, kOk, {i32(0)}},
        {"get of a missing key", kGet, {s16(u"theme")}, kOk, {absent()}},
        {"put", kPut, {s16(u"theme"), s16(u"dark")}, kOk},
        {"get", kGet, {s16(u"theme")}, kOk, {s16(u"dark")}},
        {"keys are case-sensitive", kGet, {s16(u"Theme")}, kOk, {absent()}},
        {"put of an empty value", kPut, {s16(u"motd"), s16(u"")}, kOk},
        {"an empty value is not absent", kGet, {s16(u"motd")}, kOk, {s16(u"")}},
        {"replace", kPut, {s16(u"theme"), s16(u"l\u00e9ger")}, kOk},
        {"get after replace", kGet, {s16(u"theme")}, kOk, {s16(u"l\u00e9ger")}},
        {"count", kCount, {}, kOk, {i32(2)}},
        {"remove", kRemove, {s16(u"theme")}, kOk, {i32(1)}},
        {"remove again", kRemove, {s16(u"theme")}, kOk, {i32(0)}},
        {"get after remove", kGet, {s16(u"theme")}, kOk, {absent()}},
        {"count after remove", kCount, {}, kOk, {i32(1)}},
    };
    expectCalls(*sp<SettingsService>::make(), calls);
}

TEST(SettingsServiceTest, RefusesRequestsOfTheWrongShape) {
    // An absent string is kBadType, while an empty key is kBadValue. The last row finds a count of
    // 0, which shows that none of the refused puts stored anything before it failed.
    const Call calls[] = {
        {"put without items", kPut, {}, kNotEnoughData},
        {"put without a value", kPut, {s16(u"k")}, kNotEnoughData},
        {"put of an absent key", kPut, {absent(), s16(u"v")}, kBadType},
        {"put of an absent value", kPut, {s16(u"k"), absent()}, kBadType},
        {"put of an empty key", kPut, {s16(u""), s16(u"v")}, kBadValue},
        {"put of an int32 key", kPut, {i32(0), s16(u"v")}, kBadValue},
        {"put with an item more", kPut, {s16(u"k"), s16(u"v"), i32(0)}, kBadValue},
        {"get without a key", kGet, {}, kNotEnoughData},
        {"get of an absent key", kGet, {absent()}, kBadType},
        {"get with an item more", kGet, {s16(u"k"), i32(0)}, kBadValue},
        {"remove of an empty key", kRemove, {s16(u"")}, kBadValue},
        {"count with an item", kCount, {i32(0)}, kBadValue},
        {"nothing was stored", kCount, {}, kOk, {i32(0)}},
    };
    expectCalls(*sp<SettingsService>::make(), calls);
}

TEST(SettingsServiceTest, BoundsKeysAndValues) {
    // One unit more than the longest key, sent below as a bare int32 in the place of the key's
    // length.
    const int32_t overlongKey = static_cast<int32_t>(SettingsService::kMaxKeyUnits + 1);
    // Two puts succeed: the longest key, and "v" with the longest value. The final count of 2
    // therefore also shows that the overlong key and value left no entry.
    const Call calls[] = {
        {"longest key", kPut, {s16(units(SettingsService::kMaxKeyUnits)), s16(u"v")}, kOk},
        {"key too long",
         kPut,
         {s16(units(SettingsService::kMaxKeyUnits + 1)), s16(u"v")},
         kTooLarge},
        {"get of a key too long", kGet, {s16(units(SettingsService::kMaxKeyUnits + 1))}, kTooLarge},
        // The length alone decides, before any text is read.
        {"length of a key too long, no text", kGet, {i32(overlongKey)}, kTooLarge},
        {"longest value", kPut, {s16(u"v"), s16(units(SettingsService::kMaxValueUnits))}, kOk},
        {"value too long",
         kPut,
         {s16(u"w"), s16(units(SettingsService::kMaxValueUnits + 1))},
         kTooLarge},
        {"count", kCount, {}, kOk, {i32(2)}},
    };
    expectCalls(*sp<SettingsService>::make(), calls);
}

TEST(SettingsServiceTest, BoundsTheNumberOfKeys) {
    // One store serves both tables: the second starts from what the first has filled.
    const sp<SettingsService> store = sp<SettingsService>::make();
    std::vector<Call> fill;
    for (size_t i = 0; i < SettingsService::kMaxEntries; ++i) {
        // Each key is new, from key0 upwards, so the last put reaches the limit exactly and must
        // still succeed.
        fill.push_back({"fill", kPut, {s16(key(i)), s16(u"v")}, kOk});
    }
    expectCalls(*store, fill);

    // A full store still takes a new value for key0, since that adds no key. Removing key1 makes
    // one place, "new" takes it, and "newer" is refused again.
    const Call calls[] = {
        {"full", kCount, {}, kOk, {i32(static_cast<int32_t>(SettingsService::kMaxEntries))}},
        {"put of a new key", kPut, {s16(u"new"), s16(u"v")}, kLimitExceeded},
        {"the new key is not there", kGet, {s16(u"new")}, kOk, {absent()}},
        {"replacing a value", kPut, {s16(key(0)), s16(u"w")}, kOk},
        {"the value is replaced", kGet, {s16(key(0))}, kOk, {s16(u"w")}},
        {"remove", kRemove, {s16(key(1))}, kOk, {i32(1)}},
        {"room for one", kPut, {s16(u"new"), s16(u"v")}, kOk},
        {"full again", kPut, {s16(u"newer"), s16(u"v")}, kLimitExceeded},
    };
    expectCalls(*store, calls);
}

}  // namespace
}  // namespace samples::testing

// Requests and expected replies of the sample services as lists of items, and a runner for
// tables of calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velorin/ipc.h"
#include "velorin/service.h"
#include "velorin/text.h"

namespace samples::testing {

// Short names for the statuses the tables of calls expect and the types the tests use.
using velorin::kBadType;
using velorin::kBadValue;
using velorin::kDivisionByZero;
using velorin::kLimitExceeded;
using velorin::kNotEnoughData;
using velorin::kOk;
using velorin::kOverflow;
using velorin::kTooLarge;
using velorin::kUnknownTransaction;
using velorin::Parcel;
using velorin::sp;

struct Item {
    enum class Kind { kInt32, kString, kAbsentString, kNullObject };
    Kind kind;
    int32_t value = 0;
    std::u16string text;
};

inline Item i32(int32_t value) {
    return {Item::Kind::kInt32, value, {}};
}
inline Item s16(std::u16string text) {
    return {Item::Kind::kString, 0, std::move(text)};
}
inline Item absent() {
    return {Item::Kind::kAbsentString, 0, {}};
}
inline Item nullObject() {
    return {Item::Kind::kNullObject, 0, {}};
}

using Items = std::vector<Item>;

inline void writeItems(velorin::Parcel& parcel, const Items& items) {
    for (const Item& item : items) {
        switch (item.kind) {
            case Item::Kind::kInt32:
                parcel.writeInt32(item.value);
                break;
            case Item::Kind::kString:
                parcel.writeString16(velorin::String16(item.text));
                break;
            case Item::Kind::kAbsentString:
                parcel.writeNullString16();
                break;
            case Item::Kind::kNullObject:
                parcel.writeStrongBinder(nullptr);
                break;
        }
    }
}

inline velorin::Parcel request(const char* token, const Items& items) {
    velorin::Parcel data;
    data.writeInterfaceToken(token);
    writeItems(data, items);
    return data;
}

inline std::vector<uint8_t> bytesOf(const velorin::Parcel& parcel) {
    return {parcel.data().begin(), parcel.data().end()};
}

// One call: the request's items after the service's token, the status it gets and, on kOk, the
// items of the reply. A failed call must leave the reply empty.
struct Call {
    const char* name;
    uint32_t code;
    Items items;
    velorin::status_t status;
    Items reply = {};
};

// Makes the calls in order on one object, so a table can also be a script for a stateful one.
inline void expectCalls(velorin::LocalObject& service, std::span<const Call> calls) {
    const std::string token(velorin::String8(service.interfaceToken()).view());
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        velorin::Parcel reply;
        EXPECT_EQ(service.invoke(call.code, request(token.c_str(), call.items), &reply, 0),
                  call.status);
        velorin::Parcel expected;
        if (call.status == kOk) {
            writeItems(expected, call.reply);
        }
        EXPECT_EQ(bytesOf(reply), bytesOf(expected));
    }
}

}  // namespace samples::testing

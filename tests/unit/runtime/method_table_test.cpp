/*
 * Checks how a MethodTableObject finds the handler for a code and when it refuses to run one.
 * TableObject counts the handlers that ran, and its COUNT method makes that number readable
 * through invoke, so the same checks work on the object itself and over a connection. Each case
 * sends one call, checks status and reply, then asks COUNT whether a handler ran.
 */
#include "velorin/method_table.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime_test_support.h"

namespace velorin::runtime::testing {
namespace {

constexpr const char* kTableToken = "velorin.test.ITable";

// Two codes: ADD answers the sum of two int32, COUNT how many handlers ran so far.
class TableObject : public MethodTableObject<TableObject> {
  public:
    // The codes leave a gap, so a lookup that only compared against the smallest and largest code
    // would wrongly accept 3.
    static constexpr uint32_t kAdd = 1;
    static constexpr uint32_t kCount = 7;

    TableObject();

    int handled() const { return handled_; }

  private:
    status_t add(const Parcel& data, Parcel* reply, const CallContext& /*context*/) {
        ++handled_;
        const int32_t a = data.readInt32();
        return reply->writeInt32(a + data.readInt32());
    }
    status_t count(const Parcel& /*data*/, Parcel* reply, const CallContext& /*context*/) {
        // COUNT includes itself: it answers 1 on a fresh object and 2 after one ADD.
        return reply->writeInt32(++handled_);
    }

    static const Method<TableObject> kMethods[];

    int handled_ = 0;
};

const Method<TableObject> TableObject::kMethods[] = {
    {kAdd, "ADD", "i32 A, i32 B -> i32 A+B", &TableObject::add},
    {kCount, "COUNT", "-> i32 handlers run", &TableObject::count},
};

TableObject::TableObject() : MethodTableObject(kTableToken, kMethods) {}

// Writes the token ahead of the values, because it is checked before a handler reads its arguments
// from the same parcel.
Parcel tableRequest(const char* token, std::initializer_list<int32_t> values) {
    Parcel data;
    data.writeInterfaceToken(String16(token));
    for (const int32_t value : values) {
        data.writeInt32(value);
    }
    return data;
}

TEST(MethodTableTest, HandlersRunOnlyForTheirCodeAndTheObjectsToken) {
    struct Case {
        const char* what;
        uint32_t code;
        const char* token;  // null: a request without one
        status_t status;
        bool handled;
    };
    // The last case has both a wrong token and an unknown code and expects kUnknownTransaction,
    // which fixes the order: the code is looked up first, the token checked after. An unknown code
    // therefore gives the same status whatever the token.
    const Case cases[] = {
        {"a code of the table", TableObject::kAdd, kTableToken, kOk, true},
        {"another service's token", TableObject::kAdd, "velorin.test.IOther", kBadType, false},
        {"no token at all", TableObject::kAdd, nullptr, kNotEnoughData, false},
        {"a code between those of the table", 3, kTableToken, kUnknownTransaction, false},
        {"a code not in the table, with another token", 0, "velorin.test.IOther",
         kUnknownTransaction, false},
    };
    // In this process and over a connection that the service loop serves.
    for (const bool remote : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << (remote ? ", remote" : ", local"));
            // A new object for each case starts the count at 0; a shared one would carry over
            // handlers from earlier cases.
            const sp<TableObject> object = sp<TableObject>::make();
            const sp<IBinder> target = remote ? connectTo(object) : sp<IBinder>(object);
            Parcel reply;
            const Parcel data = c.token != nullptr ? tableRequest(c.token, {2, 3}) : Parcel();
            EXPECT_EQ(target->invoke(c.code, data, &reply, 0), c.status);
            if (c.status == kOk) {
                EXPECT_EQ(reply.readInt32(), 5);
            } else {
                // A refused call must leave nothing in the reply, not even a partial answer.
                EXPECT_EQ(reply.dataSize(), 0u);
            }
            ASSERT_EQ(target->invoke(TableObject::kCount, tableRequest(kTableToken, {}), &reply, 0),
                      kOk);
            EXPECT_EQ(reply.readInt32(), c.handled ? 2 : 1) << "handlers run";
        }
    }
}

TEST(MethodTableTest, TheTokenQueryIsAnsweredAndTheTableShown) {
    const sp<TableObject> object = sp<TableObject>::make();
    Parcel reply;
    ASSERT_EQ(object->invoke(kTokenQueryCode, Parcel(), &reply, 0), kOk);
    EXPECT_EQ(reply.readString16(), String16(kTableToken));
    ASSERT_EQ(object->methods().size(), 2u);
    EXPECT_STREQ(object->methods()[1].name, "COUNT");
    // The token query went through invoke but ran no handler of the table, so the count is still
    // 0.
    EXPECT_EQ(object->handled(), 0);
}

}  // namespace
}  // namespace velorin::runtime::testing

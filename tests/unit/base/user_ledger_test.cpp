/*
 * Checks a ledger that counts amounts per user and kind, where the caller states the limit with
 * each take and the charge filled in gives its amount back when released, replaced or destroyed. A
 * refused take leaves both the ledger and the charge as they were. The ledger is declared ahead of
 * its charges so that it outlives them.
 */
#include "base/user_ledger.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace velorin::base {
namespace {

enum class Kind { kA, kB, kCount };
using Ledger = UserLedger<Kind>;

TEST(UserLedgerTest, AChargeIsTakenWithinItsLimitAndGivenBackWithWhatItPaysFor) {
    Ledger ledger;
    constexpr size_t kLimit = 3;
    std::vector<Ledger::Charge> charges(kLimit);
    for (Ledger::Charge& charge : charges) {
        ASSERT_TRUE(ledger.take(7, Kind::kA, kLimit, &charge));
        EXPECT_TRUE(charge.held());
    }
    // At the limit: one more is refused and nothing changes; other users and kinds go on.
    Ledger::Charge past;
    EXPECT_FALSE(ledger.take(7, Kind::kA, kLimit, &past));
    EXPECT_FALSE(past.held());
    EXPECT_EQ(ledger.held(7, Kind::kA), kLimit);
    Ledger::Charge other;
    EXPECT_TRUE(ledger.take(8, Kind::kA, kLimit, &other));
    Ledger::Charge otherKind;
    EXPECT_TRUE(ledger.take(7, Kind::kB, kLimit, &otherKind));

    // A charge moved pays once; one that goes gives its amount back, once.
    Ledger::Charge moved = std::move(charges.back());
    charges.pop_back();
    EXPECT_EQ(ledger.held(7, Kind::kA), kLimit);
    moved.release();
    moved.release();
    EXPECT_EQ(ledger.held(7, Kind::kA), kLimit - 1);
    EXPECT_TRUE(ledger.take(7, Kind::kA, kLimit, &moved));

    charges.clear();
    moved = Ledger::Charge();
    otherKind.release();
    EXPECT_EQ(ledger.held(7, Kind::kA), 0u);
    // User 7 has given up both kinds by now, while user 8 still holds one through other.
    EXPECT_FALSE(ledger.holdsAnything(7)) << "a user who holds nothing keeps no account";
    EXPECT_TRUE(ledger.holdsAnything(8));
}

TEST(UserLedgerTest, AnAmountPastTheLimitIsRefusedWithoutOverflow) {
    Ledger ledger;
    Ledger::Charge charge;
    EXPECT_FALSE(ledger.take(1, Kind::kA, 10, &charge, 11));
    EXPECT_TRUE(ledger.take(1, Kind::kA, 10, &charge, 10));
    Ledger::Charge huge;
    // With 10 held, a plain sum with SIZE_MAX would wrap to 9 and pass under a limit of SIZE_MAX.
    EXPECT_FALSE(ledger.take(1, Kind::kA, SIZE_MAX, &huge, SIZE_MAX));
    EXPECT_EQ(ledger.held(1, Kind::kA), 10u);
}

}  // namespace
}  // namespace velorin::base

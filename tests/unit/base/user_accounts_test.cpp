/*
 * Checks accounts in which a charge object pays for an amount of one kind on behalf of one user.
 * Taking a charge succeeds within the user's limit and, for descriptors, within a budget shared by
 * the users other than root; releasing, replacing or destroying it gives the amount back. Each
 * test declares the accounts before the charges, so the charges are destroyed first, while the
 * accounts they give back to still exist.
 */
#include "base/user_accounts.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace velorin::base {
namespace {

enum class Kind { kA, kDescriptors, kCount };
using Accounts = UserAccounts<Kind>;
using Paid = Charge<Kind>;

Accounts::Rules rules(size_t perUser, size_t othersBudget) {
    Accounts::Rules made;
    made.kinds[static_cast<size_t>(Kind::kA)] = {"a", perUser, false, false};
    made.kinds[static_cast<size_t>(Kind::kDescriptors)] = {"descriptors", perUser, true, false};
    made.othersDescriptorBudget = othersBudget;
    return made;
}

TEST(UserAccountsTest, AChargeIsTakenWithinItsLimitAndGivenBackWithWhatItPaysFor) {
    constexpr size_t kLimit = 3;
    Accounts accounts(rules(kLimit, 100));
    std::vector<Paid> charges(kLimit);
    for (Paid& charge : charges) {
        ASSERT_TRUE(Paid::take(accounts, 7, Kind::kA, 1, &charge));
        EXPECT_TRUE(charge.held());
    }
    // At the limit: one more is refused, names its kind, and nothing changes; other users go on.
    Paid past;
    EXPECT_FALSE(Paid::take(accounts, 7, Kind::kA, 1, &past));
    EXPECT_FALSE(past.held());
    EXPECT_EQ(accounts.takeRefusal(), Kind::kA);
    EXPECT_EQ(accounts.held(7, Kind::kA), kLimit);
    Paid other;
    EXPECT_TRUE(Paid::take(accounts, 8, Kind::kA, 1, &other));

    // A charge moved pays once; one that goes gives its amount back, once.
    Paid moved = std::move(charges.back());
    // The move left this element holding nothing, so destroying it must not lower the count of 3.
    charges.pop_back();
    EXPECT_EQ(accounts.held(7, Kind::kA), kLimit);
    moved.release();
    moved.release();
    EXPECT_EQ(accounts.held(7, Kind::kA), kLimit - 1);
    EXPECT_TRUE(Paid::take(accounts, 7, Kind::kA, 1, &moved));
    charges.clear();
    moved = Paid();
    EXPECT_EQ(accounts.held(7, Kind::kA), 0u);
    // User 8 still holds one through other, so exactly one account remains after user 7's is gone.
    size_t users = 0;
    accounts.forEachUser([&](uid_t) { ++users; });
    EXPECT_EQ(users, 1u) << "a user who holds nothing keeps no account";
}

TEST(UserAccountsTest, TheOthersShareOfDescriptorsLeavesRootItsOwnAndNoAmountOverflows) {
    Accounts accounts(rules(10, 4));
    Paid first;
    Paid second;
    ASSERT_TRUE(Paid::take(accounts, 7, Kind::kDescriptors, 3, &first));
    // User 7 has 3 of the shared 4: 2 more would make 5, though user 8 is below its own limit of
    // 10, while 1 more makes exactly 4.
    EXPECT_FALSE(Paid::take(accounts, 8, Kind::kDescriptors, 2, &second))
        << "past the others' share";
    EXPECT_TRUE(Paid::take(accounts, 8, Kind::kDescriptors, 1, &second)) << "at it";
    Paid root;
    EXPECT_TRUE(Paid::take(accounts, 0, Kind::kDescriptors, 50, &root)) << "root is not bounded";
    Paid huge;
    EXPECT_FALSE(Paid::take(accounts, 9, Kind::kA, SIZE_MAX, &huge));
    // A charge resized within the limit holds the new amount, past it nothing changes.
    EXPECT_TRUE(first.resize(1));
    // First went from 3 to 1 and second holds 1; root's 50 stay outside this sum.
    EXPECT_EQ(accounts.othersDescriptors(), 2u);
    EXPECT_FALSE(first.resize(11));
    EXPECT_EQ(first.amount(), 1u);
}

}  // namespace
}  // namespace velorin::base

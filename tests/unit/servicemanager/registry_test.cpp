/*
 * Drives a registry of names directly, with plain numbers for connections and channels, through
 * its rules on who may take a name, how many may be held and how they are listed. A name is held
 * by one registration at a time, and removing it takes that registration's id as well, so the
 * fixture hands out ids from 1 and keeps the registration last replaced. The registry charges
 * names to the user accounts it is built with, so each test has a pair of the two. Tests that need
 * other limits, or a clean start for each case, build their own pair. Listing goes page by page,
 * each page starting after the last name of the one before.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "account_rules.h"
#include "protocol/service_manager_protocol.h"
#include "quotas.h"

namespace velorin::servicemanager {
namespace {

// Uid 0 may take a name from any user in these tests, but it is held to the same quotas.
constexpr uid_t kRoot = 0;
constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

// The index is not padded with zeros, so in sorted order "n10" comes before "n2"; a test that
// compares with a listing has to sort first.
String16 numbered(const char* prefix, size_t index) {
    return String16(std::string(prefix) + std::to_string(index));
}

// Registers with fresh ids and keeps what the registry said.
class RegistryTest : public ::testing::Test {
  protected:
    // The id is used up even if the registry refuses, so a test that relies on literal ids has to
    // count each call. Channel 0 serves where the channel does not matter.
    status_t add(const String16& name, uid_t uid, ConnectionId connection, ChannelId channel = 0) {
        return registry_.add(name, Registration{nextId_++, Registrant{uid, connection}, channel},
                             &replaced_);
    }

    std::vector<String16> listAll() const {
        std::vector<String16> names;
        std::optional<String16> after;
        for (;;) {
            // Only names after the cursor are returned, never the cursor itself, so the pages can
            // be joined without taking out doubles.
            const Registry::Page page = registry_.list(after);
            names.insert(names.end(), page.names.begin(), page.names.end());
            if (!page.more) {
                return names;
            }
            // A page that promises more has to hold a name, since its last one is where the next
            // page starts.
            EXPECT_FALSE(page.names.empty());
            after = page.names.back();
        }
    }

    // Declared before the registry that charges to it, and so destroyed after it.
    UserAccounts accounts_{daemonAccountRules(SIZE_MAX)};
    Registry registry_{accounts_};
    RegistrationId nextId_ = 1;
    std::optional<Registration> replaced_;
};

TEST_F(RegistryTest, InvalidNamesAreRefusedAndLeaveNoTrace) {
    // An empty name, one of 256 units, and one with a control character inside.
    for (const String16& name : {String16(""), String16(std::u16string(256, u'n')),
                                 String16(std::u16string_view(u"bad\u0007name"))}) {
        EXPECT_EQ(add(name, kAlice, 1), kBadValue);
    }
    // A refused name must not be stored, nor counted against its connection or user.
    EXPECT_EQ(registry_.size(), 0u);
    EXPECT_EQ(registry_.namesOfConnection(1), 0u);
    EXPECT_EQ(registry_.namesOfUser(kAlice), 0u);
}

TEST_F(RegistryTest, OwnershipDecidesWhoMayTakeAName) {
    struct Case {
        const char* what;
        uid_t holder;
        uid_t requester;
        status_t expected;
    };
    const Case cases[] = {
        {"same user replaces", kAlice, kAlice, kOk},
        {"another user is refused", kAlice, kBob, kPermissionDenied},
        {"root takes a user's name", kAlice, kRoot, kOk},
        {"a user cannot take root's", kRoot, kAlice, kPermissionDenied},
        {"root replaces its own", kRoot, kRoot, kOk},
    };
    // Each case starts with accounts and a registry of its own, so the counts below are those of
    // two adds: the holder's from connection 10 with id 1, then the requester's from connection 20
    // with id 2.
    for (const Case& c : cases) {
        UserAccounts accounts(daemonAccountRules(SIZE_MAX));
        Registry registry(accounts);
        std::optional<Registration> replaced;
        ASSERT_EQ(registry.add("echo", Registration{1, Registrant{c.holder, 10}}, &replaced), kOk);
        EXPECT_EQ(registry.add("echo", Registration{2, Registrant{c.requester, 20}}, &replaced),
                  c.expected)
            << c.what;
        const Registration* entry = registry.find("echo");
        ASSERT_NE(entry, nullptr);
        if (c.expected == kOk) {
            ASSERT_TRUE(replaced.has_value()) << c.what;
            EXPECT_EQ(replaced->id, 1u) << c.what;
            EXPECT_EQ(entry->id, 2u) << c.what;
            EXPECT_EQ(entry->owner.uid, c.requester) << c.what;
            // The new registration is charged to its own user and connection only.
            EXPECT_EQ(registry.namesOfConnection(10), 0u) << c.what;
            EXPECT_EQ(registry.namesOfConnection(20), 1u) << c.what;
            // When root takes Alice's name, root is charged for one name and connection 10 for
            // none, although the name was made there.
            EXPECT_EQ(registry.namesOfUser(c.requester), 1u) << c.what;
        } else {
            // The first add replaced nothing, so the value was empty before and a refusal has to
            // leave it so.
            EXPECT_FALSE(replaced.has_value()) << c.what;
            EXPECT_EQ(entry->id, 1u) << c.what;
        }
        // Taken over or refused, the name is there once.
        EXPECT_EQ(registry.size(), 1u) << c.what;
    }
}

TEST_F(RegistryTest, OnlyTheHoldingRegistrationRemovesAName) {
    ASSERT_EQ(add("echo", kAlice, 1), kOk);     // id 1
    ASSERT_EQ(add("echo", kAlice, 2), kOk);     // id 2 replaces it
    // Were the name enough to remove it, the late end of the first channel would take away the
    // registration that replaced it.
    EXPECT_FALSE(registry_.remove("echo", 1));  // the replaced channel ends late
    ASSERT_NE(registry_.find("echo"), nullptr);
    EXPECT_TRUE(registry_.remove("echo", 2));
    EXPECT_EQ(registry_.find("echo"), nullptr);
    // The same call a second time finds nothing and says so, without lowering the counts again.
    EXPECT_FALSE(registry_.remove("echo", 2));
    EXPECT_EQ(registry_.namesOfConnection(2), 0u);
    EXPECT_EQ(registry_.namesOfUser(kAlice), 0u);
}

TEST_F(RegistryTest, AChannelEndsTheRegistrationsItServesAndNoOthers) {
    ASSERT_EQ(add("a", kAlice, 1, 10), kOk);
    ASSERT_EQ(add("b", kAlice, 1, 10), kOk);
    ASSERT_EQ(add("c", kAlice, 2, 20), kOk);
    ASSERT_EQ(add("b", kAlice, 2, 20), kOk);  // taken over to channel 20
    ASSERT_TRUE(replaced_.has_value());
    EXPECT_EQ(replaced_->channel, 10u);
    ASSERT_EQ(add("d", kAlice, 3, 30), kOk);
    // The only registration on channel 30 is removed by name, after which the channel serves
    // nothing.
    ASSERT_TRUE(registry_.remove("d", registry_.find("d")->id));
    EXPECT_FALSE(registry_.servesAny(30));

    // "b" was made on channel 10 too, but has since moved to channel 20, so ending channel 10 must
    // leave it alone.
    EXPECT_EQ(registry_.removeChannel(10), std::vector<String16>{"a"});
    EXPECT_FALSE(registry_.servesAny(10));
    EXPECT_TRUE(registry_.servesAny(20));
    // Ending a channel that serves nothing gives an empty list and is no error.
    EXPECT_EQ(registry_.removeChannel(10), std::vector<String16>{});
    // In the order they were made.
    EXPECT_EQ(registry_.removeChannel(20), (std::vector<String16>{"c", "b"}));
    EXPECT_EQ(registry_.size(), 0u);
    EXPECT_EQ(registry_.namesOfUser(kAlice), 0u);
}

TEST_F(RegistryTest, NamesPerConnectionAreLimited) {
    for (size_t i = 0; i < kMaxNamesPerConnection; ++i) {
        ASSERT_EQ(add(numbered("name.", i), kAlice, 1), kOk) << i;
    }
    EXPECT_EQ(add("one.more", kAlice, 1), kLimitExceeded);
    EXPECT_EQ(registry_.find("one.more"), nullptr);
    // At the limit, replacing one of its own names adds nothing; other connections go on.
    EXPECT_EQ(add(numbered("name.", 0), kAlice, 1), kOk);
    // The user is the same, so this limit belongs to the connection and not to Alice.
    EXPECT_EQ(add("one.more", kAlice, 2), kOk);
    // A name that ends frees its place.
    ASSERT_TRUE(registry_.remove(numbered("name.", 1), registry_.find(numbered("name.", 1))->id));
    EXPECT_EQ(add("another", kAlice, 1), kOk);
    // One name removed and one added bring connection 1 back to its limit; "one.more" counts for
    // connection 2.
    EXPECT_EQ(registry_.namesOfConnection(1), kMaxNamesPerConnection);
}

TEST_F(RegistryTest, UserAndTotalQuotasAreLimited) {
    struct Case {
        const char* what;
        Registry::Limits limits;
        // Set in the accounts and not in the registry's own limits, so the two kinds of quota are
        // given in two places.
        size_t perUser;                // the rule of the users' accounts
        std::vector<Registrant> fill;  // registrations that reach the limit
        Registrant refused;
    };
    // In the first two cases a user's two names, on two connections, reach perUser while the total
    // of 16 is far off. In the last, three users with a name each reach the total of 3, and Bob is
    // refused a second name though his own limit is 16.
    const Case cases[] = {
        {"per user, over connections", {16, 16}, 2, {{kAlice, 1}, {kAlice, 2}}, {kAlice, 3}},
        {"root per user too", {16, 16}, 2, {{kRoot, 1}, {kRoot, 2}}, {kRoot, 3}},
        {"in all", {16, 3}, 16, {{kAlice, 1}, {kBob, 2}, {kRoot, 3}}, {kBob, 4}},
    };
    for (const Case& c : cases) {
        UserAccounts::Rules rules = daemonAccountRules(SIZE_MAX);
        rules.kinds[static_cast<size_t>(Holding::kRegistrations)].perUser = c.perUser;
        UserAccounts accounts(rules);
        Registry registry(accounts, c.limits);
        std::optional<Registration> replaced;
        RegistrationId id = 1;
        for (const Registrant& owner : c.fill) {
            // The id also makes the name, so the first registration holds "n1", which is replaced
            // below.
            ASSERT_EQ(registry.add(numbered("n", id), Registration{id, owner}, &replaced), kOk)
                << c.what;
            ++id;
        }
        EXPECT_EQ(registry.add("refused", Registration{id++, c.refused}, &replaced), kLimitExceeded)
            << c.what;
        // A replacement does not grow the registry, and is allowed at the limit.
        EXPECT_EQ(registry.add("n1", Registration{id++, c.fill[0]}, &replaced), kOk) << c.what;
        // Neither the refusal nor the replacement has changed the size.
        EXPECT_EQ(registry.size(), c.fill.size()) << c.what;
    }
}

TEST_F(RegistryTest, ListsInCodeUnitOrderAfterAGivenName) {
    // In code-unit order a surrogate pair (U+1F600) sorts before U+FF01, unlike code point order.
    std::vector<String16> sorted;
    for (const std::u16string_view name :
         {u"A", u"B", u"a", u"a.b", u"\u00e9", u"\xd83d\xde00", u"\uff01"}) {
        sorted.emplace_back(name);
    }
    std::vector<String16> shuffled = sorted;
    // Added back to front, so a registry that listed names as they came would fail.
    std::reverse(shuffled.begin(), shuffled.end());
    for (const String16& name : shuffled) {
        ASSERT_EQ(add(name, kAlice, 1), kOk);
    }
    struct Case {
        std::optional<String16> after;
        size_t firstIndex;
    };
    // "B" has index 1, so the list starts at 2. "a.a" falls between "a" at 2 and "a.b" at 3, so it
    // starts at 3. After the last name, or beyond it, the page is empty and no more follow.
    const Case cases[] = {
        {std::nullopt, 0},
        {String16(""), 0},
        {String16("B"), 2},
        {String16("a.a"), 3},  // not registered: the names after where it would be
        {String16(std::u16string_view(u"\uff01")), sorted.size()},
        {String16(std::u16string_view(u"\uffff")), sorted.size()},
    };
    for (const Case& c : cases) {
        const Registry::Page page = registry_.list(c.after);
        const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(c.firstIndex);
        EXPECT_EQ(page.names, std::vector<String16>(first, sorted.end()));
        EXPECT_FALSE(page.more);
    }
}

TEST_F(RegistryTest, PageStopsOnceItHoldsThePageBytes) {
    // Names of 253 units take 512 bytes in a reply (length word, units, zero unit, padding), so
    // a page is full after exactly kListPageBytes / 512 of them.
    constexpr size_t kNameBytes = 512;
    // For 253 units: 4 bytes of length, 506 of units and 2 of the zero unit make 512, with no
    // padding needed.
    constexpr size_t kPerPage = protocol::kListPageBytes / kNameBytes;
    static_assert(kPerPage * kNameBytes == protocol::kListPageBytes);
    std::vector<String16> names;
    // Runs one past a full page, so exactly one name is left for the second.
    for (size_t i = 0; i <= kPerPage; ++i) {
        std::u16string name(253, u'n');
        // Starting at 100000 keeps the digits six wide, so each name stays at 253 units and the
        // names sort in the order they are made.
        const std::u16string digits = String16(std::to_string(100000 + i)).data();
        name.replace(name.size() - digits.size(), digits.size(), digits);
        names.emplace_back(std::move(name));
        // A connection for each name keeps the limit per connection out of this test.
        ASSERT_EQ(add(names.back(), kAlice, static_cast<ConnectionId>(i)), kOk);
    }

    const Registry::Page first = registry_.list(std::nullopt);
    ASSERT_EQ(first.names.size(), kPerPage);
    EXPECT_TRUE(first.more);
    const Registry::Page second = registry_.list(first.names.back());
    EXPECT_EQ(second.names, std::vector<String16>{names.back()});
    EXPECT_FALSE(second.more);

    // One byte short of full: a name more still goes on the page.
    ASSERT_TRUE(registry_.remove(names[0], registry_.find(names[0])->id));
    ASSERT_EQ(add(String16(std::u16string(251, u'm')), kAlice, 0), kOk);  // 508 bytes, sorts first
    const Registry::Page shifted = registry_.list(std::nullopt);
    EXPECT_EQ(shifted.names.size(), kPerPage + 1);
    EXPECT_FALSE(shifted.more);
}

TEST_F(RegistryTest, TenThousandNamesListInOrderOverPages) {
    std::vector<String16> names;
    for (size_t i = 0; i < 10000; ++i) {
        names.push_back(numbered("velorin.test.service.", i));
    }
    std::vector<String16> shuffled = names;
    // A fixed seed, so that a failure can be repeated with the same order.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (size_t i = 0; i < shuffled.size(); ++i) {
        // Moves to the next connection each time one has reached its limit of names.
        ASSERT_EQ(add(shuffled[i], kAlice, 1 + i / kMaxNamesPerConnection), kOk);
    }
    // The names were made in number order, but the listing has ".10" before ".2".
    std::sort(names.begin(), names.end());
    const Registry::Page first = registry_.list(std::nullopt);
    EXPECT_TRUE(first.more);  // ~480 KiB of names: more than one page
    // Equality shows that no name is lost or given twice where one page ends and the next begins.
    EXPECT_EQ(listAll(), names);
}

}  // namespace
}  // namespace velorin::servicemanager

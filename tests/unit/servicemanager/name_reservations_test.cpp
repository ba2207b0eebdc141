/*
 * Checks who may take a reserved name, and until when. The moment is an argument of allows(),
 * pending() and expire(), so the test does not sleep: it asks about the start, the end of the
 * grace and the nanosecond before that end.
 */
#include "name_reservations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace velorin::servicemanager {
namespace {

using Clock = NameReservations::Clock;

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

TEST(NameReservationsTest, AReservedNameIsForItsUserAndRootUntilItExpires) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = start + kReservationGrace;
    NameReservations reservations({{u"alice.echo", kAlice}}, until);
    struct Case {
        const char* what;
        std::u16string name;
        uid_t uid;
        Clock::time_point at;
        bool allowed;
    };
    // The end is exclusive: at `until` itself the other user is already allowed.
    const Case cases[] = {
        {"its user", u"alice.echo", kAlice, start, true},
        {"root", u"alice.echo", 0, start, true},
        {"another user", u"alice.echo", kBob, start, false},
        {"another user, a name not reserved", u"bob.echo", kBob, start, true},
        {"another user, at the end of the grace", u"alice.echo", kBob, until, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reservations.allows(c.name, c.uid, c.at), c.allowed) << c.what;
    }
    // Kept, to be written again, until it ends; then gone.
    EXPECT_EQ(reservations.pending(until - std::chrono::nanoseconds(1)),
              (std::vector<HeldName>{{u"alice.echo", kAlice}}));
    // Asking does not remove: size() is still 1 after this, and only expire(until) drops the
    // entry.
    EXPECT_TRUE(reservations.pending(until).empty());
    reservations.expire(start);
    EXPECT_EQ(reservations.size(), 1u);
    reservations.expire(until);
    EXPECT_EQ(reservations.size(), 0u);
}

}  // namespace
}  // namespace velorin::servicemanager

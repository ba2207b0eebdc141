/*
 * Makes tickets with a keyed hash and checks them by computing the hash again, so no list of
 * issued tickets is needed here. Making and checking share macOf, so both hash the same bytes in
 * the same layout. A check reads the stamp from the ticket itself and hands it back only when the
 * hash matches; what the serial and expiry mean for a claim is left to the caller.
 */
#include "protocol/ticket.h"

#include <sodium.h>

#include <algorithm>

namespace velorin::protocol {
namespace {

// What the hash covers: a label, so that no other use of a key could yield a ticket, then the
// stamp, the tag and the uid, little-endian.
constexpr char kLabel[] = "velorin ticket 1";
// Leaves out the terminating zero: 16 label bytes, so the serial starts at offset 16 and 40 bytes
// are covered in all.
constexpr size_t kLabelBytes = sizeof kLabel - 1;
constexpr size_t kCoveredBytes = kLabelBytes + 8 + 8 + 4 + 4;

// Lowest byte first whatever the host's order: 0x0102 in 4 bytes becomes 02 01 00 00. `bytes` must
// not exceed 8, or the shift would be undefined.
void store(uint8_t* at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t load(const uint8_t* at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
        // Widened before the shift: a byte promotes only to int, too narrow for shifts up to 56.
        value |= uint64_t{at[i]} << (8 * i);
    }
    return value;
}

bool sodiumReady() {
    // Thread-safe, and a no-op after the first success.
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

std::array<uint8_t, kTicketMacBytes> macOf(const ChannelKey& key, const TicketStamp& stamp,
                                           uint32_t tag, uint32_t uid) {
    (void)sodiumReady();
    std::array<uint8_t, kCoveredBytes> covered{};
    std::copy(kLabel, kLabel + kLabelBytes, covered.begin());
    store(&covered[kLabelBytes], stamp.serial, 8);
    store(&covered[kLabelBytes + 8], stamp.expiresMs, 8);
    store(&covered[kLabelBytes + 16], tag, 4);
    store(&covered[kLabelBytes + 20], uid, 4);
    std::array<uint8_t, kTicketMacBytes> mac{};
    // Cannot fail with these sizes (all within the hash's bounds).
    (void)::crypto_generichash(mac.data(), mac.size(), covered.data(), covered.size(), key.data(),
                               key.size());
    return mac;
}

}  // namespace

bool prepareTickets() {
    if (!sodiumReady()) {
        return false;
    }
    ChannelKey key{};
    TicketStamp stamp;
    (void)checkTicket(key, makeTicket(key, {1, 1}, 0, 0), 0, 0, &stamp);
    return true;
}

bool newChannelKey(ChannelKey* key) {
    if (!sodiumReady()) {
        return false;
    }
    ::randombytes_buf(key->data(), key->size());
    return true;
}

Ticket makeTicket(const ChannelKey& key, const TicketStamp& stamp, uint32_t tag, uint32_t uid) {
    Ticket ticket{};
    store(&ticket[0], stamp.serial, 8);
    store(&ticket[8], stamp.expiresMs, 8);
    const auto mac = macOf(key, stamp, tag, uid);
    std::copy(mac.begin(), mac.end(), ticket.begin() + 16);
    return ticket;
}

bool checkTicket(const ChannelKey& key, const Ticket& ticket, uint32_t tag, uint32_t uid,
                 TicketStamp* stamp) {
    // Unproven until the comparison below; a changed serial or expiry yields another hash.
    const TicketStamp said{load(&ticket[0]), load(&ticket[8])};
    const auto mac = macOf(key, said, tag, uid);
    if (::sodium_memcmp(mac.data(), &ticket[16], mac.size()) != 0) {
        return false;
    }
    *stamp = said;
    return true;
}

}  // namespace velorin::protocol

/*
 * Keeps string pairs in a map that the handlers share, and reaches them through a table of codes.
 * Each handler reads its whole request and checks that nothing follows before it touches the map,
 * so a malformed request changes nothing. The size limits are enforced as strings are read, the
 * limit on entries when a new key is inserted.
 */
#include "settings_service.h"

#include <cstdint>
#include <utility>

#include "request_items.h"

namespace samples {

using velorin::CallContext;
using velorin::Parcel;
using velorin::status_t;
using velorin::String16;

namespace {

// The key item that every code but COUNT starts with.
status_t readKey(const Parcel& data, String16* key) {
    if (const status_t status = readStringWithin(data, SettingsService::kMaxKeyUnits, key);
        status != velorin::kOk) {
        return status;
    }
    // An empty key passes the length check, which sets only an upper bound, so it is refused here.
    return key->empty() ? velorin::kBadValue : velorin::kOk;
}

}  // namespace

const velorin::Method<SettingsService> SettingsService::kMethods[] = {
    {kPut, "PUT", "s16 KEY, s16 VALUE ->", &SettingsService::put},
    {kGet, "GET", "s16 KEY -> s16 VALUE or absent", &SettingsService::get},
    {kRemove, "REMOVE", "s16 KEY -> i32 1 if it was there, else 0", &SettingsService::remove},
    {kCount, "COUNT", "-> i32 number of keys", &SettingsService::count},
};

SettingsService::SettingsService() : MethodTableObject(kToken, kMethods) {}

status_t SettingsService::put(const Parcel& data, Parcel* /*reply*/,
                              const CallContext& /*context*/) {
    String16 key;
    String16 value;
    status_t status = readKey(data, &key);
    if (status == velorin::kOk) {
        status = readStringWithin(data, kMaxValueUnits, &value);
    }
    // Keeps the first failure from the two reads, and looks for extra items only when both
    // succeeded.
    status = expectEndAfter(data, status);
    if (status != velorin::kOk) {
        return status;
    }
    // The lookup comes before the limit check because replacing a value does not grow the map:
    // with 1024 keys stored, a known key can still be updated while a new one is refused.
    const auto existing = entries_.find(key);
    if (existing != entries_.end()) {
        existing->second = std::move(value);
        return velorin::kOk;
    }
    if (entries_.size() >= kMaxEntries) {
        return velorin::kLimitExceeded;
    }
    // The key is known to be absent here, so emplace always inserts; key and value are not used
    // again after the move.
    entries_.emplace(std::move(key), std::move(value));
    return velorin::kOk;
}

status_t SettingsService::get(const Parcel& data, Parcel* reply, const CallContext& /*context*/) {
    String16 key;
    if (const status_t status = expectEndAfter(data, readKey(data, &key)); status != velorin::kOk) {
        return status;
    }
    const auto found = entries_.find(key);
    // A missing key gives the null string, which keeps it apart from a key stored with an empty
    // value.
    return found != entries_.end() ? reply->writeString16(found->second)
                                   : reply->writeNullString16();
}

status_t SettingsService::remove(const Parcel& data, Parcel* reply,
                                 const CallContext& /*context*/) {
    String16 key;
    if (const status_t status = expectEndAfter(data, readKey(data, &key)); status != velorin::kOk) {
        return status;
    }
    // Keys in the map are unique, so erase returns 0 or 1. Removing a key that is not there is an
    // answer of 0, not an error status.
    return reply->writeInt32(entries_.erase(key) != 0 ? 1 : 0);
}

status_t SettingsService::count(const Parcel& data, Parcel* reply, const CallContext& /*context*/) {
    if (const status_t status = expectEnd(data); status != velorin::kOk) {
        return status;
    }
    // Keeps the cast below from losing value: put never lets the map outgrow kMaxEntries, and
    // raising that limit past INT32_MAX would stop the build.
    static_assert(kMaxEntries <= INT32_MAX);
    return reply->writeInt32(static_cast<int32_t>(entries_.size()));
}

}  // namespace samples

// sample.settings: a small key-value store held in memory while the process lives.
//
// Interface token: velorin.sample.ISettings
//
//   code  name     request items (after the token)  reply items
//   1     PUT      string key, string value          none
//   2     GET      string key                        string value, or the absent string
//   3     REMOVE   string key                        int32 1 when the key was there, else 0
//   4     COUNT    none                              int32 number of keys
//
// Keys are 1 to kMaxKeyUnits UTF-16 units, values 0 to kMaxValueUnits; longer ones are kTooLarge,
// an empty key kBadValue, an absent key or value kBadType. PUT of a new key into a store that
// holds kMaxEntries keys is kLimitExceeded; replacing the value of a key already there is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "velorin/method_table.h"

namespace samples {

class SettingsService : public velorin::MethodTableObject<SettingsService> {
  public:
    SettingsService();

    static constexpr const char* kName = "sample.settings";
    static constexpr const char* kToken = "velorin.sample.ISettings";

    static constexpr uint32_t kPut = 1;
    static constexpr uint32_t kGet = 2;
    static constexpr uint32_t kRemove = 3;
    static constexpr uint32_t kCount = 4;

    // Together they bound the store to a few megabytes.
    static constexpr size_t kMaxEntries = 1024;
    static constexpr size_t kMaxKeyUnits = 256;
    static constexpr size_t kMaxValueUnits = 1024;

  private:
    velorin::status_t put(const velorin::Parcel& data, velorin::Parcel* reply,
                          const velorin::CallContext& context);
    velorin::status_t get(const velorin::Parcel& data, velorin::Parcel* reply,
                          const velorin::CallContext& context);
    velorin::status_t remove(const velorin::Parcel& data, velorin::Parcel* reply,
                             const velorin::CallContext& context);
    velorin::status_t count(const velorin::Parcel& data, velorin::Parcel* reply,
                            const velorin::CallContext& context);

    static const velorin::Method<SettingsService> kMethods[];

    // Handlers run one at a time on the service loop's thread, so the store needs no lock.
    std::map<velorin::String16, velorin::String16> entries_;
};

}  // namespace samples

// sample.launcher: reads a launch request record and says, in one line, what it would launch.
//
// Interface token: velorin.sample.ILauncher
//
//   code  name     request items (after the token)  reply items
//   1     LAUNCH   launch record (below)             string summary
//
// The launch record, as `service call NAME 1 intent KEY=VALUE...` writes it, is seven items:
//   string action, string data, string type (each may be absent), int32 flags,
//   string component (may be absent), then two reserved int32 that must be 0 and -1.
// The summary reads
//   launch action=view data=file:///a type=- flags=0x10 component=-
// with '-' for an absent field and the flags in hex. So that it stays one line of fields, a
// space, a backslash, a control character, and a value that is just "-", appear as \xNN.
//
// A missing item is kNotEnoughData, a string over kMaxFieldUnits kTooLarge, and reserved words of
// other values, items after the record or items that cannot be strings kBadValue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velorin/method_table.h"

namespace samples {

class LauncherService : public velorin::MethodTableObject<LauncherService> {
  public:
    LauncherService();

    static constexpr const char* kName = "sample.launcher";
    static constexpr const char* kToken = "velorin.sample.ILauncher";

    static constexpr uint32_t kLaunch = 1;

    static constexpr size_t kMaxFieldUnits = 4096;

  private:
    velorin::status_t launch(const velorin::Parcel& data, velorin::Parcel* reply,
                             const velorin::CallContext& context);

    static const velorin::Method<LauncherService> kMethods[];
};

}  // namespace samples

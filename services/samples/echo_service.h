// sample.echo: answers with what it was sent, and tells callers who they are.
//
// Interface token: velorin.sample.IEcho
//
//   code  name        request items (after the token)  reply items
//   1     ECHO        any data items                   the same bytes, verbatim
//   2     WHO_CALLS   none                              int32 pid, uint32 uid, uint32 gid
//
// ECHO refuses requests that carry descriptors (object references that are connections) with
// kBadType: their bytes alone would name descriptors the reply does not carry. WHO_CALLS answers
// with the caller's credentials as the runtime learned them (CallContext), and kBadValue when
// items follow the token.
#pragma once

#include <cstdint>

#include "velorin/method_table.h"

namespace samples {

class EchoService : public velorin::MethodTableObject<EchoService> {
  public:
    EchoService();

    static constexpr const char* kName = "sample.echo";
    static constexpr const char* kToken = "velorin.sample.IEcho";

    static constexpr uint32_t kEcho = 1;
    static constexpr uint32_t kWhoCalls = 2;

  private:
    velorin::status_t echo(const velorin::Parcel& data, velorin::Parcel* reply,
                           const velorin::CallContext& context);
    velorin::status_t whoCalls(const velorin::Parcel& data, velorin::Parcel* reply,
                               const velorin::CallContext& context);

    static const velorin::Method<EchoService> kMethods[];
};

}  // namespace samples

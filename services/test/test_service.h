// TestService: the scriptable object that velorin-test-service registers.
#pragma once

#include "command_line.h"
#include "velorin/service.h"
#include "velorin/unique_fd.h"

namespace test_service {

// Answers every transaction as its options say, and appends a line per transaction received to
// `record` when that is open.
class TestService : public velorin::LocalObject {
  public:
    TestService(const Options& options, velorin::UniqueFd record);

    velorin::status_t dispatch(uint32_t code, const velorin::Parcel& data, velorin::Parcel* reply,
                               const velorin::CallContext& context) override;

  protected:
    velorin::status_t onInvoke(uint32_t code, const velorin::Parcel& data, velorin::Parcel* reply,
                               const velorin::CallContext& context) override;
    velorin::status_t onTokenQuery(velorin::Parcel* reply,
                                   const velorin::CallContext& context) override;

  private:
    void record(uint32_t code, const velorin::Parcel& data, const velorin::CallContext& context);

    const velorin::status_t tokenStatus_;
    const bool tokenOnFailure_;
    const velorin::status_t status_;
    const bool echo_;
    const bool hang_;
    const bool printCalls_;
    const velorin::UniqueFd record_;
};

}  // namespace test_service

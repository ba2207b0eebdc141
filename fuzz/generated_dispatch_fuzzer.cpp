// The generated dispatch of tests/idl/rich.vif's Store on arbitrary requests. Byte 0 picks the
// code (low 4 bits, an index into kCodes, whose last entry no method has) and the number of
// descriptors the request carries (bits 4 and 5: each one end of a socket pair); the rest follows
// the interface token as the request's items. A request either reaches its handler whole, once,
// and gets the handler's status, or gets a status of its own and an empty reply; no descriptor
// of the input outlives it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "parcel/parcel_transport.h"
#include "rich.h"
#include "velorin/parcel.h"

namespace velorin::fuzz {
namespace {

namespace rich = velorin::test::rich;
using rich::StoreProxy;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCodes[] = {
    StoreProxy::kEchoCode,         StoreProxy::kPutCode,
    StoreProxy::kGetCode,          StoreProxy::kListsCode,
    StoreProxy::kReadFileCode,     StoreProxy::kWatchCode,
    StoreProxy::kUnwatchCode,      StoreProxy::kPokeCode,
    StoreProxy::kWhoCallsCode,     StoreProxy::kSelfCode,
    StoreProxy::kOptionalBlobCode, StoreProxy::kSleepCode,
    StoreProxy::kPokesCode,        0x99,
};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

// Counts its handlers' runs and answers each with results to write (and `self` with a status of
// its own, so that a handler's status other than kOk is seen to reach the caller).
class Store : public rich::StoreService {
  public:
    int handled = 0;
    status_t answered = kOk;

  private:
    status_t ran(status_t status = kOk) {
        ++handled;
        answered = status;
        return status;
    }

  protected:
    status_t echo(const CallerInfo&, bool flag, int32_t small, int64_t large, uint32_t positive,
                  uint64_t huge, double ratio, const String16& name, const Bytes& blob, bool* flag2,
                  int32_t* small2, int64_t* large2, uint32_t* positive2, uint64_t* huge2,
                  double* ratio2, String16* name2, Bytes* blob2) override {
        *flag2 = flag;
        *small2 = small;
        *large2 = large;
        *positive2 = positive;
        *huge2 = huge;
        *ratio2 = ratio;
        *name2 = name;
        *blob2 = blob;
        return ran();
    }
    status_t put(const CallerInfo&, rich::Sample sample, int32_t* count) override {
        *count = static_cast<int32_t>(sample.points.size() + sample.names.size());
        return ran();
    }
    status_t get(const CallerInfo&, int32_t index, rich::Sample* sample) override {
        sample->small = index;
        sample->file = UniqueFd(::dup(STDIN_FILENO));
        sample->nickname = String16("nick");
        sample->extra = std::vector<int32_t>{index};
        return ran();
    }
    status_t lists(const CallerInfo&, const std::vector<int32_t>& values,
                   const std::vector<bool>& /*flags*/,
                   const std::vector<std::vector<String16>>& /*nested*/,
                   const std::optional<std::vector<rich::Point>>& /*maybe*/, int64_t* total,
                   std::optional<String16>* names) override {
        *total = static_cast<int64_t>(values.size());
        *names = String16("names");
        return ran();
    }
    status_t readFile(const CallerInfo&, UniqueFd /*file*/, Bytes* content,
                      UniqueFd* again) override {
        content->assign(3, 'x');
        *again = UniqueFd(::dup(STDIN_FILENO));
        return ran();
    }
    status_t watch(const CallerInfo&, const rich::WatcherProxy&) override { return ran(); }
    status_t unwatch(const CallerInfo&, const rich::WatcherProxy&) override { return ran(); }
    status_t poke(const CallerInfo&, const String16&) override { return ran(); }
    status_t whoCalls(const CallerInfo& caller, int32_t* pid, uint32_t* uid) override {
        *pid = caller.pid;
        *uid = caller.uid;
        return ran();
    }
    status_t self(const CallerInfo&, rich::StoreProxy*) override {
        return ran(kPermissionDenied);
    }
    status_t optionalBlob(const CallerInfo&, const std::optional<Bytes>& blob,
                          std::optional<Bytes>* blob2) override {
        *blob2 = blob;
        return ran();
    }
    status_t sleep(const CallerInfo&, int32_t) override { return ran(); }
    status_t pokes(const CallerInfo&, std::vector<String16>* reasons) override {
        reasons->assign(2, String16("poke"));
        return ran();
    }
};

void run(std::span<const uint8_t> input) {
    if (input.empty())
        return;
    const uint32_t code = kCodes[(input[0] & 0x0f) % kCodeCount];
    const size_t descriptorCount = (input[0] >> 4) & 0x03;

    Parcel request;
    VELORIN_ASSERT(request.writeInterfaceToken(String16(StoreProxy::kToken)) == kOk);
    VELORIN_ASSERT(request.writeBytes(input.subspan(1)) == kOk);
    std::vector<UniqueFd> descriptors;
    std::vector<UniqueFd> peers;
    for (size_t i = 0; i < descriptorCount; ++i) {
        int ends[2] = {-1, -1};
        VELORIN_ASSERT(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
        descriptors.emplace_back(ends[0]);
        peers.emplace_back(ends[1]);
    }
    Parcel data;
    const std::vector<uint8_t> bytes(request.data().begin(), request.data().end());
    VELORIN_ASSERT(ParcelTransport::setData(data, bytes, std::move(descriptors)) == kOk);

    const auto store = sp<Store>::make();
    Parcel reply;
    const status_t status = store->invoke(code, data, &reply, 0);
    VELORIN_ASSERT(store->handled <= 1);
    if (store->handled == 1) {
        VELORIN_ASSERT(status == store->answered);
    } else {
        VELORIN_ASSERT(status != kOk);
    }
    if (status != kOk) {
        VELORIN_ASSERT(reply.dataSize() == 0 && reply.descriptorCount() == 0);
    }
}

}  // namespace
}  // namespace velorin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t openBefore = velorin::fuzz::countOpenDescriptors();
    velorin::fuzz::run(std::span<const uint8_t>(data, size));
    VELORIN_ASSERT(velorin::fuzz::countOpenDescriptors() == openBefore);
    return 0;
}

// Parcel reads and print on arbitrary bytes. The input's first byte gives the number of
// descriptors the parcel carries (low 2 bits) and the number of read operations (the rest); the
// operation bytes follow, then the parcel's data. Each operation must either fail and leave the
// cursor where it was, or consume exactly the bytes that writing its result back produces.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "runtime/remote_object.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/string16.h"
#include "velorin/text_output.h"

namespace velorin::fuzz {
namespace {

// Turns one input into a Parcel plus a list of operations, and checks every step with
// VELORIN_ASSERT. run() splits the input, hands the data and descriptors to the parcel, and passes
// it to operate() once per operation byte. The cursor carries over from one operation to the next,
// so their order matters. For plain values and tokens, operate() writes the result into a fresh
// Parcel through encoded() and compares those bytes with the ones consumed() reports. The parcel
// is printed last, into a CountingOutput that records just enough to check the output's shape.
constexpr unsigned kDescriptorBits = 2;
constexpr uint8_t kDescriptorMask = (1u << kDescriptorBits) - 1;
// The low 3 bits of an operation byte pick the case and the upper 5 give an argument from 0 to 31.
// 0x0e, for example, is case 6 with argument 1.
constexpr unsigned kOperationBits = 3;
constexpr uint8_t kOperationMask = (1u << kOperationBits) - 1;
// The argument of setDataPosition that asks for a position past any end.
constexpr unsigned kFarPosition = 0xff >> kOperationBits;
constexpr size_t kBytesPerRow = 16;

const String16 kTokens[] = {
    String16(),
    String16(protocol::kServiceManagerToken),
    String16(std::u16string_view(u"velorin.test.ITestService")),
};

class CountingOutput : public TextOutput {
  public:
    void writeText(const char* text, size_t length) override {
        ++writes;
        // Seven characters are the length of "Parcel(", which run() compares with the head.
        if (writes == 1) {
            head.assign(text, std::min<size_t>(length, 7));
        }
        lines += static_cast<size_t>(std::count(text, text + length, '\n'));
    }
    size_t writes = 0;
    size_t lines = 0;
    std::string head;
};

std::vector<uint8_t> encoded(const std::optional<String16>& text) {
    Parcel parcel;
    if (text) {
        parcel.writeString16(*text);
    } else {
        parcel.writeNullString16();
    }
    // Copied out, because the local parcel that owns the bytes ends with this function.
    return {parcel.data().begin(), parcel.data().end()};
}

std::vector<uint8_t> encoded(uint32_t value) {
    Parcel parcel;
    parcel.writeUint32(value);
    return {parcel.data().begin(), parcel.data().end()};
}

// The bytes the last read took: from `start` to the cursor.
std::vector<uint8_t> consumed(const Parcel& parcel, size_t start) {
    // Must hold before the subtraction below, which is unsigned and would wrap.
    VELORIN_ASSERT(start <= parcel.dataPosition());
    const auto bytes = parcel.data().subspan(start, parcel.dataPosition() - start);
    return {bytes.begin(), bytes.end()};
}

// Runs one operation and checks what it did to the cursor.
void operate(const Parcel& parcel, uint8_t operation) {
    const size_t start = parcel.dataPosition();
    const unsigned argument = operation >> kOperationBits;
    status_t status = kOk;
    std::vector<uint8_t> expected;  // the bytes a successful read consumes
    switch (operation & kOperationMask) {
        case 0: {
            int32_t value = 0;
            status = parcel.readInt32(&value);
            // Computed even when the read failed; the comparison after the switch uses it only on
            // kOk. The cast keeps the bits, so -1 is written as 0xffffffff.
            expected = encoded(static_cast<uint32_t>(value));
            break;
        }
        case 1: {
            const int32_t value = parcel.readInt32();
            // This overload returns no status, so an unmoved cursor stands for failure. That also
            // tells a stored 0, which moves the cursor, from the 0 a failed read must return.
            status = parcel.dataPosition() == start ? kNotEnoughData : kOk;
            VELORIN_ASSERT(status == kOk || value == 0);
            expected = encoded(static_cast<uint32_t>(value));
            break;
        }
        case 2: {
            String16 text;
            status = parcel.readString16(&text);
            expected = encoded(text);
            break;
        }
        case 3: {
            std::optional<String16> text;
            status = parcel.readNullableString16(&text);
            expected = encoded(text);
            break;
        }
        case 4: {
            UniqueFd fd;
            status = ParcelTransport::readConnection(parcel, &fd);
            VELORIN_ASSERT(status != kOk || fd.valid());
            if (status == kOk) {
                // The result is not written back here. Taking the consumed bytes as expected makes
                // the final comparison hold by construction, so the size of 8 is the real check.
                expected = consumed(parcel, start);
                VELORIN_ASSERT(expected.size() == 8);
            }
            break;
        }
        case 5: {
            sp<IBinder> object;
            status = parcel.readStrongBinder(&object);
            const auto* remote = dynamic_cast<const runtime::RemoteObject*>(object.get());
            // A null object is an accepted result of a successful read; any other must be a
            // RemoteObject with a non-negative connection.
            VELORIN_ASSERT(status != kOk || object == nullptr ||
                           (remote != nullptr && remote->connection() >= 0));
            if (status == kOk) {
                expected = consumed(parcel, start);
                VELORIN_ASSERT(expected.size() == 8);
            }
            break;
        }
        case 6: {
            const String16& token = kTokens[argument % std::size(kTokens)];
            status = parcel.enforceInterfaceToken(token);
            expected = encoded(token);
            break;
        }
        default: {
            // Arguments 0 to 30 give positions 0 to 90 in steps of three, many of them not
            // multiples of four. A position past the end must clamp: argument 5 asks for 15, which
            // in 10 bytes of data ends at 10.
            const size_t position = argument == kFarPosition ? std::numeric_limits<size_t>::max()
                                                             : size_t{argument} * 3;
            parcel.setDataPosition(position);
            VELORIN_ASSERT(parcel.dataPosition() == std::min(position, parcel.dataSize()));
            // Skips the checks below, since a seek may rightly move the cursor either way.
            return;
        }
    }
    VELORIN_ASSERT(parcel.dataPosition() <= parcel.dataSize());
    VELORIN_ASSERT(parcel.dataAvailable() == parcel.dataSize() - parcel.dataPosition());
    if (status == kOk) {
        VELORIN_ASSERT(consumed(parcel, start) == expected);
    } else {
        VELORIN_ASSERT(parcel.dataPosition() == start);
    }
}

void run(std::span<const uint8_t> input) {
    if (input.empty()) {
        return;
    }
    const size_t descriptorCount = input[0] & kDescriptorMask;
    // The minimum keeps both subspans inside the input. With first byte 0x16 and 4 bytes in total,
    // 2 descriptors and 5 operations are asked for, but only 3 operations run and the data is
    // empty.
    const size_t operationCount = std::min<size_t>(input[0] >> kDescriptorBits, input.size() - 1);
    const auto operations = input.subspan(1, operationCount);
    const auto data = input.subspan(1 + operationCount);

    std::vector<UniqueFd> descriptors;
    for (size_t i = 0; i < descriptorCount; ++i) {
        descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        VELORIN_ASSERT(descriptors.back().valid());
    }
    Parcel parcel;
    VELORIN_ASSERT(ParcelTransport::setData(parcel, data, std::move(descriptors)) == kOk);
    VELORIN_ASSERT(parcel.dataPosition() == 0 && parcel.dataSize() == data.size());
    for (const uint8_t operation : operations) {
        operate(parcel, operation);
    }

    CountingOutput out;
    parcel.print(out, 0);
    VELORIN_ASSERT(out.writes == 1);
    VELORIN_ASSERT(out.head == "Parcel(");
    // Rounded up to whole rows: 17 bytes need 2 newlines, and no data needs none. The cursor's
    // final place must not affect the count.
    VELORIN_ASSERT(out.lines == (data.size() + kBytesPerRow - 1) / kBytesPerRow);
}

}  // namespace
}  // namespace velorin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velorin::fuzz::run(std::span<const uint8_t>(data, size));
    return 0;
}

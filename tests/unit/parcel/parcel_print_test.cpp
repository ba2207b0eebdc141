/*
 * Checks the text Parcel::print produces: a summary line with the size, the descriptor count and
 * the error state where they apply, then a hex dump with offsets and a character column. The
 * golden cases each fill a new parcel, print it into a recording output and compare the whole
 * text. The last test builds a parcel larger than 64 KiB and compares only the rows around the
 * point where offsets need a fifth digit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parcel/parcel_transport.h"
#include "parcel_test_util.h"
#include "velorin/parcel.h"
#include "velorin/text_output.h"

namespace velorin {
namespace {

using testing::makePipe;
using testing::Pipe;
using Bytes = std::vector<uint8_t>;

// Keeps the text of each call as a separate entry, so a test can count the calls as well as read
// the text.
class Recorder : public TextOutput {
  public:
    void writeText(const char* text, size_t length) override { writes.emplace_back(text, length); }
    std::vector<std::string> writes;
};

// The whole dump must arrive in a single write. That check does not stop the test, so the empty
// case is handled before element 0 is read.
std::string printed(const Parcel& parcel) {
    Recorder recorder;
    parcel.print(recorder);
    EXPECT_EQ(recorder.writes.size(), 1u);
    return recorder.writes.empty() ? std::string() : recorder.writes[0];
}

Bytes sequence(size_t count, uint8_t first) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

TEST(ParcelPrintTest, MatchesGoldenText) {
    Pipe pipe = makePipe();
    const struct {
        const char* name;
        std::function<void(Parcel&)> fill;
        const char* expected;
    } cases[] = {
        {"empty", [](Parcel&) {}, "Parcel(0 bytes)"},
        {"eight bytes",
         [](Parcel& p) {
             p.writeInt32(7);
             p.writeInt32(-1);
         },
         "Parcel(8 bytes)\n"
         "  0000: 07 00 00 00 ff ff ff ff                           |........|"},
        {"one full row", [](Parcel& p) { p.writeBytes(sequence(16, 0x30)); },
         "Parcel(16 bytes)\n"
         "  0000: 30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f  |0123456789:;<=>?|"},
        {"a row and one byte",
         [](Parcel& p) {
             // The values sit on both sides of the printable range: 0x20 and 0x7e appear as
             // themselves, while 0x1f, 0x7f and above become dots. setData keeps the length at 17,
             // where writeBytes would pad it to 20.
             Bytes bytes = {0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 'A', 'z'};
             bytes.resize(17, 'x');
             ASSERT_EQ(ParcelTransport::setData(p, bytes, {}), kOk);
         },
         "Parcel(17 bytes)\n"
         "  0000: 1f 20 7e 7f 80 ff 41 7a  78 78 78 78 78 78 78 78  |. ~...Azxxxxxxxx|\n"
         "  0010: 78                                                |x|"},
        {"descriptors",
         [&pipe](Parcel& p) { ParcelTransport::writeConnection(p, std::move(pipe.writeEnd)); },
         "Parcel(8 bytes, 1 descriptors)\n"
         "  0000: 02 00 00 00 00 00 00 00                           |........|"},
        {"error state",
         [](Parcel& p) {
             // Stored little-endian, this is 68 65 6c 6c, or "hell". The empty descriptor that
             // follows sets the error without adding bytes.
             p.writeUint32(0x6c6c6568);
             ParcelTransport::writeConnection(p, UniqueFd());
         },
         "Parcel(4 bytes, error: bad value (-4))\n"
         "  0000: 68 65 6c 6c                                       |hell|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        c.fill(parcel);
        EXPECT_EQ(printed(parcel), c.expected);
    }
}

TEST(ParcelPrintTest, OffsetsGrowPastFourDigits) {
    Parcel parcel;
    // 0x10004 is a multiple of 4, so no padding follows and the last row holds exactly the four
    // bytes at 0x10000.
    ASSERT_EQ(parcel.writeBytes(Bytes(0x10004, 'v')), kOk);
    const std::string text = printed(parcel);
    const std::string lastRow =
        "\n  10000: 76 76 76 76                                       |vvvv|";
    ASSERT_GE(text.size(), lastRow.size());
    EXPECT_EQ(text.substr(text.size() - lastRow.size()), lastRow);
    // Rows below 0x10000 keep four digits; the width grows per row, not for the whole dump.
    EXPECT_NE(text.find("\n  fff0: 76 76"), std::string::npos);
}

}  // namespace
}  // namespace velorin

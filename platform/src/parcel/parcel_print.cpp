// Parcel::print: the text form of a parcel, for people.
#include <algorithm>
#include <charconv>
#include <string>

#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/text_output.h"

namespace velorin {
namespace {

constexpr size_t kBytesPerRow = 16;
constexpr size_t kCellsBeforeGap = 8;
constexpr size_t kMinOffsetDigits = 4;
// "xx" per byte, one space between cells and one more after the eighth.
constexpr size_t kCellColumns = kBytesPerRow * 3;
// "\n  " offset ": " cells "  |" text "|", with room for offsets of up to 8 digits.
constexpr size_t kRowColumns = 3 + 8 + 2 + kCellColumns + 3 + kBytesPerRow + 1;
constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Integer>
void appendInteger(std::string& text, Integer value, int base = 10) {
    // Base 10 needs at most 20 characters for a 64-bit value, sign included, so the result goes
    // unchecked. A small base such as 2 would need a larger buffer.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, base);
    text.append(digits, result.ptr);
}

void appendOffset(std::string& text, size_t offset) {
    // Two hex digits per byte of size_t hold the largest offset.
    char digits[2 * sizeof(size_t)];
    const auto result = std::to_chars(digits, digits + sizeof digits, offset, 16);
    const auto count = static_cast<size_t>(result.ptr - digits);
    // Pads short offsets only: 0x10 prints as "0010", while 0x12345 keeps its five digits.
    if (count < kMinOffsetDigits)
        text.append(kMinOffsetDigits - count, '0');
    text.append(digits, count);
}

void appendRow(std::string& text, size_t offset, std::span<const uint8_t> row) {
    text += "\n  ";
    appendOffset(text, offset);
    text += ": ";
    const size_t cellsStart = text.size();
    // The cell area is filled with blanks first and then overwritten, so a short last row keeps
    // its text column in line with the rows above.
    text.append(kCellColumns, ' ');
    // Taken after the append, which may move the buffer. Nothing may grow `text` while `cells` is
    // in use.
    char* cells = text.data() + cellsStart;
    for (size_t i = 0; i < row.size(); ++i) {
        // Cell 7 starts at column 21 and cell 8 at 25. Cell 15 starts at 46 and ends at 47, the
        // last of the 48 columns.
        char* cell = cells + 3 * i + (i >= kCellsBeforeGap ? 1 : 0);
        cell[0] = kHexDigits[row[i] >> 4];
        cell[1] = kHexDigits[row[i] & 0xF];
    }
    text += "  |";
    for (const uint8_t byte : row) {
        // Bytes outside printable ASCII become dots, so control characters can't disturb the
        // output.
        text += byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
    }
    text += '|';
}

}  // namespace

void Parcel::print(TextOutput& out, unsigned int /*flags*/) const {
    std::string text;
    // Rounds up: 17 bytes take two rows, none take zero.
    const size_t rows = (data_.size() + kBytesPerRow - 1) / kBytesPerRow;
    text.reserve(96 + rows * kRowColumns);

    text += "Parcel(";
    appendInteger(text, data_.size());
    text += " bytes";
    if (!descriptors_.empty()) {
        text += ", ";
        appendInteger(text, descriptors_.size());
        text += " descriptors";
    }
    if (error_ != kOk) {
        text += ", error: ";
        text += statusName(error_);
        text += " (";
        appendInteger(text, error_);
        text += ")";
    }
    text += ")";

    const std::span<const uint8_t> bytes = data();
    for (size_t offset = 0; offset < bytes.size(); offset += kBytesPerRow) {
        // The last row gets what is left: 20 bytes print as a row of 16 and a row of 4.
        appendRow(text, offset,
                  bytes.subspan(offset, std::min(kBytesPerRow, bytes.size() - offset)));
    }
    out.writeText(text.data(), text.size());
}

}  // namespace velorin

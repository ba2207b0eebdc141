/*
 * Converts between command-line text and the items of a Parcel, guided by the types of the
 * interface model. On the way in, writeArgument reads the text as JSON or takes it as a plain
 * string, and writeValue walks type and value together to write the items. On the way out,
 * readResult walks the type and builds a Value from the reply, which the two format functions
 * print. Both walks recurse through lists, optionals and records, and look records up by name in
 * the same map. Reads and writes advance the parcel's position, so their order must follow the
 * type exactly.
 */
#include "idl/tool/call_values.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "idl/emit.h"
#include "velorin/binder.h"
#include "velorin/string16.h"
#include "velorin/string8.h"

namespace velorin::idl::tool {
namespace {

// Accepts the text only if the whole of it is one number that fits Integer. For uint8_t "255"
// passes and "256" is out of range; "1-2" stops at the minus and is refused, as is a leading plus.
// Unsigned types refuse a minus sign as well.
template <typename Integer>
std::optional<Integer> integerOf(const std::string& text) {
    Integer value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// Reads two digits a byte, in either case: "0aFF" gives 10 and 255. An odd length is refused, and
// empty text gives an empty array, not an absent one.
std::optional<std::vector<uint8_t>> bytesOfHex(const std::string& text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t value = 0;
        const auto [stop, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        // The conversion must use both characters: "1g" would otherwise pass as 1, having stopped
        // after the first digit.
        if (error != std::errc() || stop != text.data() + i + 2)
            return std::nullopt;
        bytes.push_back(value);
    }
    return bytes;
}

// Writes `value` as an item of `type`; an empty string on success.
std::string writeValue(const Type& type, const Value& value, const Records& records,
                       Parcel* parcel) {
    const auto mismatch = [&] { return "expected " + typeText(type); };
    // Integer is deduced from the parameter of the write method, so the range check follows the
    // method passed in. 3000000000 is refused with writeInt32 and accepted with writeUint32.
    const auto integer = [&]<typename Integer>(status_t (Parcel::*write)(Integer)) -> std::string {
        const std::optional<Integer> parsed =
            value.kind == Value::Kind::kInteger ? integerOf<Integer>(value.text) : std::nullopt;
        if (!parsed)
            return mismatch() + " (an integer in its range)";
        (parcel->*write)(*parsed);
        return {};
    };
    switch (type.kind) {
        case TypeKind::kBool:
            if (value.kind != Value::Kind::kBool)
                return mismatch() + " (true or false)";
            parcel->writeBool(value.boolean);
            return {};
        case TypeKind::kInt32:
            return integer(&Parcel::writeInt32);
        case TypeKind::kInt64:
            return integer(&Parcel::writeInt64);
        case TypeKind::kUint32:
            return integer(&Parcel::writeUint32);
        case TypeKind::kUint64:
            return integer(&Parcel::writeUint64);
        case TypeKind::kDouble: {
            // An integer will do for a double, so 3 need not be written 3.0. The digits are
            // converted only here, after the JSON reader has kept them as text.
            if (value.kind != Value::Kind::kInteger && value.kind != Value::Kind::kDouble)
                return mismatch() + " (a number)";
            char* end = nullptr;
            const double number = std::strtod(value.text.c_str(), &end);
            // The first test refuses text with something left over, such as "1-2"; the second
            // refuses numbers too large for a double, such as 1e999, which strtod turns into
            // infinity.
            if (end != value.text.c_str() + value.text.size() || !std::isfinite(number))
                return mismatch() + " (a finite number)";
            parcel->writeDouble(number);
            return {};
        }
        case TypeKind::kString:
            if (value.kind != Value::Kind::kString)
                return mismatch();
            parcel->writeString16(String16(std::string_view(value.text)));
            return {};
        case TypeKind::kBytes: {
            const auto bytes =
                value.kind == Value::Kind::kString ? bytesOfHex(value.text) : std::nullopt;
            if (!bytes)
                return mismatch() + " (hex digits, two a byte)";
            parcel->writeByteArray(*bytes);
            return {};
        }
        case TypeKind::kFileDescriptor: {
            if (value.kind != Value::Kind::kString)
                return mismatch() + " (a path to open for reading)";
            // The path is opened in this process, with its own rights and working directory, and
            // the descriptor is then moved into the parcel.
            UniqueFd file(::open(value.text.c_str(), O_RDONLY | O_CLOEXEC));
            if (!file)
                return "cannot open " + value.text + ": " + std::strerror(errno);
            parcel->writeFileDescriptor(std::move(file));
            return {};
        }
        case TypeKind::kList:
            if (value.kind != Value::Kind::kList)
                return mismatch() + " (a JSON array)";
            // The count goes ahead of the items, where readResult looks for it; an empty array is
            // a lone 0.
            parcel->writeInt32(static_cast<int32_t>(value.items.size()));
            for (const Value& item : value.items) {
                if (std::string error = writeValue(*type.element, item, records, parcel);
                    !error.empty())
                    return error;
            }
            return {};
        case TypeKind::kOptional:
            if (value.kind == Value::Kind::kNull) {
                // Absence is written in the form of the element's kind: strings and byte arrays
                // have null writers of their own, and the rest get -1. A present value carries no
                // extra marker and is written just like its element.
                if (type.element->kind == TypeKind::kString)
                    parcel->writeNullString16();
                else if (type.element->kind == TypeKind::kBytes)
                    parcel->writeNullByteArray();
                else
                    parcel->writeInt32(-1);
                return {};
            }
            return writeValue(*type.element, value, records, parcel);
        case TypeKind::kRecord: {
            if (value.kind != Value::Kind::kObject)
                return mismatch() + " (a JSON object of its fields)";
            // `at` throws on an unknown name, so `records` must hold each record that the type can
            // reach.
            const Record& record = *records.at(type.name);
            // Field names are checked before the record is begun, so a misspelt name is reported
            // as such and not as a missing field.
            for (const auto& [name, field] : value.fields) {
                bool known = false;
                for (const Field& declared : record.fields)
                    known = known || declared.name == name;
                if (!known)
                    return type.name + " has no field " + name;
            }
            size_t start = 0;
            parcel->beginSizedItem(&start);
            // Fields are written in the order of the declaration, whatever their order in the
            // JSON, because the reader goes by position and sees no names.
            for (const Field& declared : record.fields) {
                const Value* given = nullptr;
                for (const auto& [name, field] : value.fields) {
                    // The search runs on after a match, so the last of several equal names counts:
                    // {"a": 1, "a": 2} writes 2.
                    if (name == declared.name)
                        given = &field;
                }
                if (given == nullptr && declared.type.kind != TypeKind::kOptional)
                    return type.name + "." + declared.name + " is missing";
                // A default Value is null, which the optional case writes as absent; a missing
                // field of another type has been refused just above.
                const Value absent;
                if (std::string error =
                        writeValue(declared.type, given ? *given : absent, records, parcel);
                    !error.empty())
                    return type.name + "." + declared.name + ": " + error;
            }
            // Closes the item begun at `start`. An error in the loop returns before this, so after
            // a failure the parcel holds part of a record and must not be sent.
            parcel->endSizedItem(start);
            return {};
        }
        case TypeKind::kInterface:
            return "an object reference cannot be given on the command line";
    }
    return mismatch();
}

// The reverse of bytesOfHex, with the high half of the byte first: 0x3f gives "3f".
std::string hexOf(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

// An integer result, read by `read` and kept as its decimal digits.
template <typename Integer>
status_t readInteger(const Parcel& reply, status_t (Parcel::*read)(Integer*) const, Value* value) {
    // The value is filled in whatever the status, so a caller must look at the status before using
    // it.
    Integer n = 0;
    const status_t status = (reply.*read)(&n);
    value->kind = Value::Kind::kInteger;
    value->text = std::to_string(n);
    return status;
}

}  // namespace

std::string writeArgument(const Type& type, std::string_view text, const Records& records,
                          Parcel* parcel) {
    Value value;
    const std::string error = readJson(text, &value);
    // Looks through one optional, so that optional<string> takes bare text just as string does.
    const Type& plain = type.kind == TypeKind::kOptional ? *type.element : type;
    // These kinds are written from string values, so JSON of another kind falls back to the raw
    // text: 42 for a string is "42", and 1234 for bytes is the two bytes 12 and 34.
    const bool stringType = plain.kind == TypeKind::kString || plain.kind == TypeKind::kBytes ||
                            plain.kind == TypeKind::kFileDescriptor;
    // null means absence for an optional parameter; for a plain string it is the four letters
    // themselves.
    const bool absent =
        error.empty() && value.kind == Value::Kind::kNull && type.kind == TypeKind::kOptional;
    // Text that is not a JSON value stands for itself: a string where a string goes, and what
    // the type's own message says is wrong elsewhere.
    if (!absent && (!error.empty() || (stringType && value.kind != Value::Kind::kString))) {
        // Starts afresh because a failed parse can leave a half-built value: "[1, x" leaves a list
        // holding 1.
        value = Value();
        value.kind = Value::Kind::kString;
        value.text = std::string(text);
    }
    return writeValue(type, value, records, parcel);
}

status_t readResult(const Type& type, const Records& records, const Parcel& reply, Value* value) {
    switch (type.kind) {
        case TypeKind::kBool: {
            bool b = false;
            const status_t status = reply.readBool(&b);
            value->kind = Value::Kind::kBool;
            value->boolean = b;
            return status;
        }
        case TypeKind::kInt32:
            return readInteger(reply, &Parcel::readInt32, value);
        case TypeKind::kInt64:
            return readInteger(reply, &Parcel::readInt64, value);
        case TypeKind::kUint32:
            return readInteger(reply, &Parcel::readUint32, value);
        case TypeKind::kUint64:
            return readInteger(reply, &Parcel::readUint64, value);
        case TypeKind::kDouble: {
            double d = 0;
            const status_t status = reply.readDouble(&d);
            char text[64];
            // Seventeen significant digits bring the same double back when parsed, at the price of
            // longer text: 0.1 prints as 0.10000000000000001.
            std::snprintf(text, sizeof text, "%.17g", d);
            value->kind = Value::Kind::kDouble;
            // JSON has no numbers for these three, so the quotes are part of the text: writeJson
            // prints a kDouble as it stands, and the output remains valid JSON.
            value->text = std::isfinite(d) ? text
                          : std::isnan(d)  ? "\"nan\""
                          : d < 0          ? "\"-inf\""
                                           : "\"inf\"";
            return status;
        }
        case TypeKind::kString: {
            String16 text;
            const status_t status = reply.readString16(&text);
            value->kind = Value::Kind::kString;
            value->text = String8(text).c_str();
            return status;
        }
        case TypeKind::kBytes: {
            std::vector<uint8_t> bytes;
            const status_t status = reply.readByteArray(&bytes);
            value->kind = Value::Kind::kString;
            value->text = hexOf(bytes);
            return status;
        }
        case TypeKind::kFileDescriptor: {
            UniqueFd file;
            const status_t status = reply.readFileDescriptor(&file);
            value->kind = Value::Kind::kString;
            value->text = "(a file descriptor)";
            return status;
        }
        case TypeKind::kList: {
            int32_t count = 0;
            if (const status_t status = reply.readInt32(&count); status != kOk)
                return status;
            // A count of -1 marks a null list, which does not fit a type that is not optional;
            // other negative counts are malformed.
            if (count < 0)
                return count == -1 ? kBadType : kBadValue;
            // Bounds the count by the bytes left, at four bytes an item, before items are built.
            // With 40 bytes left a count of 11 is refused at once, so a corrupt count cannot drive
            // a huge loop.
            if (static_cast<size_t>(count) > reply.dataAvailable() / 4)
                return kNotEnoughData;
            value->kind = Value::Kind::kList;
            for (int32_t i = 0; i < count; ++i) {
                value->items.emplace_back();
                if (const status_t status =
                        readResult(*type.element, records, reply, &value->items.back());
                    status != kOk)
                    return status;
            }
            return kOk;
        }
        case TypeKind::kOptional: {
            if (type.element->kind == TypeKind::kInterface)
                return readResult(*type.element, records, reply, value);  // null when absent
            // Peeks at the first number to tell absent from present. Unless it is -1, the position
            // goes back so that the element's own reader sees its item from the start; if the peek
            // itself fails, that reader supplies the status.
            const size_t start = reply.dataPosition();
            int32_t head = 0;
            if (reply.readInt32(&head) == kOk && head == -1) {
                value->kind = Value::Kind::kNull;
                return kOk;
            }
            reply.setDataPosition(start);
            return readResult(*type.element, records, reply, value);
        }
        case TypeKind::kRecord: {
            std::optional<size_t> end;
            if (const status_t status = reply.readSizedItem(&end); status != kOk)
                return status;
            if (!end)
                return kBadType;
            value->kind = Value::Kind::kObject;
            for (const Field& field : records.at(type.name)->fields) {
                Value item;
                // An optional field past the record's end stays null, so a reply from a sender
                // that knows fewer trailing fields can still be read. A required field is read
                // regardless, and the test after the loop catches one that ran over the end.
                if (field.type.kind != TypeKind::kOptional || reply.dataPosition() < *end) {
                    if (const status_t status = readResult(field.type, records, reply, &item);
                        status != kOk)
                        return status;
                }
                value->fields.emplace_back(field.name, std::move(item));
            }
            if (reply.dataPosition() > *end)
                return kBadValue;
            // Skips what the record holds beyond the declared fields, so that the next item is
            // read from its proper place.
            reply.setDataPosition(*end);
            return kOk;
        }
        case TypeKind::kInterface: {
            sp<IBinder> object;
            // The object is read to move past it and to learn whether it is null; the fixed text
            // stands in for it when printed.
            const status_t status = reply.readStrongBinder(&object);
            value->kind = object ? Value::Kind::kString : Value::Kind::kNull;
            value->text = "(an object reference)";
            return status;
        }
    }
    return kBadType;
}

std::string formatForPeople(const std::vector<std::pair<std::string, Value>>& results) {
    std::string text;
    for (const auto& [name, value] : results)
        text += name + ": " + (value.kind == Value::Kind::kString ? value.text : writeJson(value)) +
                "\n";
    return text;
}

// Wraps the results as the fields of one object, in the order given, and leaves quoting and
// nesting to writeJson.
std::string formatAsJson(const std::vector<std::pair<std::string, Value>>& results) {
    Value object;
    object.kind = Value::Kind::kObject;
    object.fields = results;
    return writeJson(object) + "\n";
}

}  // namespace velorin::idl::tool

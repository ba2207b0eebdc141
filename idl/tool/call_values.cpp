/*
 * Converts between text on a command line and the typed items of a Parcel, in both directions. An
 * argument goes through writeArgument, which makes a Value of the text, and then writeValue, which
 * picks a writer by the declared type and recurses into lists, optionals and records. A reply goes
 * through readResult, which mirrors that recursion and builds a Value that the two format
 * functions print. Writers report failure as a message, empty on success, while readers return a
 * status_t. Items carry no names or types here, so both directions must follow the declared types
 * in the declared order.
 */
#include "idl/tool/call_values.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "idl/cpp_types.h"
#include "idl/emit.h"
#include "idl/utf8.h"
#include "velorin/binder.h"
#include "velorin/string16.h"
#include "velorin/string8.h"

namespace velorin::idl::tool {
namespace {

// The whole text must be one integer in the range of Integer. std::from_chars skips no blanks and
// takes no '+', and takes '-' only for signed types: for uint32_t, "-1", "4294967296" and "12x"
// all give std::nullopt.
template <typename Integer>
std::optional<Integer> integerOf(const std::string& text) {
    Integer value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// "0aff" gives the bytes 0x0a and 0xff. An empty text is valid and gives no bytes; an odd number
// of digits is refused.
std::optional<std::vector<uint8_t>> bytesOfHex(const std::string& text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t value = 0;
        const auto [stop, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        // The end must be tested too: in "1g" the parse succeeds on "1" alone and stops early. The
        // same test refuses a "0x" prefix.
        if (error != std::errc() || stop != text.data() + i + 2)
            return std::nullopt;
        bytes.push_back(value);
    }
    return bytes;
}

// Declared ahead because writeRecord and writeValue call each other.
std::string writeValue(const Type& type, const Value& value, const Records& records,
                       Parcel* parcel);

std::string mismatch(const Type& type) {
    return "expected " + typeText(type);
}

// A number, bool or string item.
std::string writeScalar(const Type& type, const Value& value, Parcel* parcel) {
    // The Parcel method passed in decides Integer, and with it the accepted range. The value is
    // parsed from its digits, never through a double, so that 64-bit integers stay exact.
    const auto integer = [&]<typename Integer>(status_t (Parcel::*write)(Integer)) -> std::string {
        const std::optional<Integer> parsed =
            value.kind == Value::Kind::kInteger ? integerOf<Integer>(value.text) : std::nullopt;
        if (!parsed)
            return mismatch(type) + " (an integer in its range)";
        (parcel->*write)(*parsed);
        return {};
    };
    switch (type.kind) {
        case TypeKind::kBool:
            if (value.kind != Value::Kind::kBool)
                return mismatch(type) + " (true or false)";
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
            // An integer such as 3 is a valid double, though the reverse does not hold for the
            // integer types above.
            if (value.kind != Value::Kind::kInteger && value.kind != Value::Kind::kDouble)
                return mismatch(type) + " (a number)";
            char* end = nullptr;
            const double number = std::strtod(value.text.c_str(), &end);
            // strtod turns a number too large, such as 1e999, into infinity, which the finite test
            // refuses.
            if (end != value.text.c_str() + value.text.size() || !std::isfinite(number))
                return mismatch(type) + " (a finite number)";
            parcel->writeDouble(number);
            return {};
        }
        case TypeKind::kString:
            if (value.kind != Value::Kind::kString)
                return mismatch(type);
            parcel->writeString16(String16(std::string_view(value.text)));
            return {};
        default: {  // bytes
            const auto bytes =
                value.kind == Value::Kind::kString ? bytesOfHex(value.text) : std::nullopt;
            if (!bytes)
                return mismatch(type) + " (hex digits, two a byte)";
            parcel->writeByteArray(*bytes);
            return {};
        }
    }
}

// A descriptor: PATH (opened for reading), @r:PATH, @w:PATH (made or emptied), @a:PATH (made
// or appended to), @rw:PATH (made when missing), or &N, a duplicate of this program's own
// descriptor N (&0, &1, &2: its standard input, output and error).
std::string writeDescriptor(const Type& type, const Value& value, Parcel* parcel) {
    if (value.kind != Value::Kind::kString)
        return mismatch(type) + " (a path, @r:PATH, @w:PATH, @a:PATH, @rw:PATH or &N)";
    const std::string& text = value.text;
    UniqueFd file;
    // A file whose own name starts with '&' or '@' can still be given through a prefix, as
    // @r:&name, or as ./&name.
    if (text.starts_with("&")) {
        const std::optional<int> own = integerOf<int>(text.substr(1));
        if (!own || *own < 0)
            return mismatch(type) + " (&N, N one of this program's descriptors)";
        // The parcel gets a duplicate, so closing it later leaves the program's own descriptor N
        // open. F_DUPFD_CLOEXEC also keeps the duplicate from passing to programs started with
        // exec.
        file = UniqueFd(::fcntl(*own, F_DUPFD_CLOEXEC, 0));
        if (!file)
            return "descriptor " + text.substr(1) + ": " + std::strerror(errno);
    } else {
        static constexpr std::pair<std::string_view, int> kModes[] = {
            {"@r:", O_RDONLY},
            {"@w:", O_WRONLY | O_CREAT | O_TRUNC},
            {"@a:", O_WRONLY | O_CREAT | O_APPEND},
            {"@rw:", O_RDWR | O_CREAT},
        };
        std::string path = text;
        int flags = O_RDONLY;
        // The prefix is sought in `text`, not in `path`, and no prefix begins another, so at most
        // one matches: @r:@w:x opens the file "@w:x" for reading.
        for (const auto& [prefix, mode] : kModes) {
            if (text.starts_with(prefix)) {
                path = text.substr(prefix.size());
                flags = mode;
            }
        }
        // Refuses a bare prefix such as "@r:", and an unknown one such as "@x:file", for which
        // `path` is still the whole text.
        if (path.empty() || (text.starts_with("@") && path == text))
            return mismatch(type) + " (a path, @r:PATH, @w:PATH, @a:PATH, @rw:PATH or &N)";
        // The mode 0666, less the process's umask, matters only when the flags hold O_CREAT and
        // the file is new.
        file = UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
        if (!file)
            return "cannot open " + path + ": " + std::strerror(errno);
    }
    parcel->writeFileDescriptor(std::move(file));
    return {};
}

std::string writeRecord(const Type& type, const Value& value, const Records& records,
                        Parcel* parcel) {
    if (value.kind != Value::Kind::kObject)
        return mismatch(type) + " (a JSON object of its fields)";
    // The name is looked up with no fallback, so `records` must hold every record that the type
    // reaches.
    const Record& record = *records.at(type.name);
    // Unknown names are refused before anything of this record is written; the loop below goes by
    // the declared fields and would pass over them in silence.
    for (const auto& [name, field] : value.fields) {
        bool known = false;
        for (const Field& declared : record.fields)
            known = known || declared.name == name;
        if (!known)
            return type.name + " has no field " + name;
    }
    size_t start = 0;
    parcel->beginSizedItem(&start);
    // Fields go out in declared order, whatever their order in the JSON object, because the reader
    // tells them apart by position alone.
    for (const Field& declared : record.fields) {
        const Value* given = nullptr;
        for (const auto& [name, field] : value.fields) {
            if (name == declared.name)
                given = &field;
        }
        if (given == nullptr && declared.type.kind != TypeKind::kOptional)
            return type.name + "." + declared.name + " is missing";
        // Stands in for an optional field that was not given. This relies on a default Value being
        // of kind kNull, which writeValue turns into the null form of the element's type.
        const Value absent;
        // Each level puts its field in front, so a nested error reads as a path, such as
        // "Outer.inner: Inner.x is missing". The sized item is then left unended.
        if (std::string error = writeValue(declared.type, given ? *given : absent, records, parcel);
            !error.empty())
            return type.name + "." + declared.name + ": " + error;
    }
    parcel->endSizedItem(start);
    return {};
}

// Writes `value` as an item of `type`; an empty string on success.
std::string writeValue(const Type& type, const Value& value, const Records& records,
                       Parcel* parcel) {
    switch (type.kind) {
        case TypeKind::kFileDescriptor:
            return writeDescriptor(type, value, parcel);
        case TypeKind::kList:
            if (value.kind != Value::Kind::kList)
                return mismatch(type) + " (a JSON array)";
            // The count goes first; readList expects the same layout.
            parcel->writeInt32(static_cast<int32_t>(value.items.size()));
            for (const Value& item : value.items) {
                if (std::string error = writeValue(*type.element, item, records, parcel);
                    !error.empty())
                    return error;
            }
            return {};
        case TypeKind::kOptional:
            // Strings and byte arrays have null writers of their own. For a list or record, -1
            // stands where its count or size would be, and readResult looks for that value.
            if (value.kind == Value::Kind::kNull) {
                if (type.element->kind == TypeKind::kString)
                    parcel->writeNullString16();
                else if (type.element->kind == TypeKind::kBytes)
                    parcel->writeNullByteArray();
                else
                    parcel->writeInt32(-1);
                return {};
            }
            // A present optional has no marker of its own: it is written exactly as its element
            // would be.
            return writeValue(*type.element, value, records, parcel);
        case TypeKind::kRecord:
            return writeRecord(type, value, records, parcel);
        case TypeKind::kInterface:
            return "an object reference cannot be given on the command line";
        default:
            return writeScalar(type, value, parcel);
    }
}

// The inverse of bytesOfHex: two lowercase digits for each byte, the high half first, so 0x0a
// gives "0a".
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
    Integer n = 0;
    const status_t status = (reply.*read)(&n);
    value->kind = Value::Kind::kInteger;
    value->text = std::to_string(n);
    return status;
}

}  // namespace

// Returns an empty string on success. After an error the parcel may already hold part of the
// argument, such as the first items of a list, so the caller should not send it.
std::string writeArgument(const Type& type, std::string_view text, const Records& records,
                          Parcel* parcel) {
    // Comes first, so that later steps and messages deal only with well-formed text. The position
    // shown counts from 1.
    if (const size_t bad = illFormedUtf8At(text); bad != std::string_view::npos) {
        return "ill-formed UTF-8 at byte " + std::to_string(bad + 1) +
               ": expected UTF-8 text (the service's strings are Unicode)";
    }
    const Type& scalar = type.kind == TypeKind::kOptional ? *type.element : type;
    const bool number = isScalar(scalar);
    // JSON allows blanks around a value, so without this test " 5" could pass as 5. The casts to
    // unsigned char are needed because std::isspace is undefined for negative values.
    if (number && !text.empty() &&
        (std::isspace(static_cast<unsigned char>(text.front())) != 0 ||
         std::isspace(static_cast<unsigned char>(text.back())) != 0)) {
        return mismatch(scalar) + " without blanks around it, found '" + std::string(text) + "'";
    }
    Value value;
    const std::string error = readJson(text, &value);
    const Type& plain = type.kind == TypeKind::kOptional ? *type.element : type;
    const bool stringType = plain.kind == TypeKind::kString || plain.kind == TypeKind::kBytes ||
                            plain.kind == TypeKind::kFileDescriptor;
    // The bare word null means absent only for an optional type. For a plain string it is the text
    // "null", and an optional string takes that same text as "null" in JSON quotes.
    const bool absent =
        error.empty() && value.kind == Value::Kind::kNull && type.kind == TypeKind::kOptional;
    // A list or record given as JSON that does not read: what is wrong with the JSON.
    if (!error.empty() && !stringType && (text.starts_with('[') || text.starts_with('{')))
        return mismatch(type) + " as JSON: " + error;
    // Text that is not a JSON value stands for itself: a string where a string goes, and what
    // the type's own message says is wrong elsewhere.
    if (!absent && (!error.empty() || (stringType && value.kind != Value::Kind::kString))) {
        // Starts afresh to drop whatever readJson left. For a string, both hello and 42 arrive
        // here and are kept as typed, while "42" in JSON quotes was already read as a string
        // without its quotes. For bytes, 12 becomes the hex text of one byte, 0x12. For an integer
        // type, abc becomes a string that writeScalar then refuses.
        value = Value();
        value.kind = Value::Kind::kString;
        value.text = std::string(text);
    }
    return writeValue(type, value, records, parcel);
}

namespace {

// A number, bool, string, bytes or descriptor result.
status_t readScalar(const Type& type, const Parcel& reply, Value* value) {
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
            // The shortest digits that read back as the same double.
            char text[32];
            // The longest shortest form of a double has 24 characters, so 32 suffice.
            // std::to_chars writes no terminating NUL, hence the use of written.ptr.
            const auto written = std::to_chars(text, text + sizeof text, d);
            value->kind = Value::Kind::kDouble;
            // JSON has no number for infinity or NaN, so these become quoted words, with the
            // quotes as part of the text. The kind remains kDouble.
            value->text = std::isfinite(d) ? std::string(text, written.ptr)
                          : std::isnan(d)  ? "\"nan\""
                          : d < 0          ? "\"-inf\""
                                           : "\"inf\"";
            return status;
        }
        case TypeKind::kString: {
            String16 text;
            const status_t status = reply.readString16(&text);
            value->kind = Value::Kind::kString;
            const String8 utf8(text);
            // The size is passed so that a NUL inside the string does not cut it short.
            value->text.assign(utf8.c_str(), utf8.size());
            return status;
        }
        case TypeKind::kBytes: {
            std::vector<uint8_t> bytes;
            const status_t status = reply.readByteArray(&bytes);
            value->kind = Value::Kind::kString;
            value->text = hexOf(bytes);
            return status;
        }
        default: {  // a descriptor
            UniqueFd file;
            const status_t status = reply.readFileDescriptor(&file);
            value->kind = Value::Kind::kString;
            // Only the fact that a descriptor came is shown. It is still read, so that the next
            // result starts at the right place.
            value->text = "(a file descriptor)";
            return status;
        }
    }
}

status_t readList(const Type& type, const Records& records, const Parcel& reply, Value* value) {
    int32_t count = 0;
    if (const status_t status = reply.readInt32(&count); status != kOk)
        return status;
    // -1 is the null form of a list. An optional list has been dealt with in readResult, so here
    // it means null where a list is required; other negative counts are malformed.
    if (count < 0)
        return count == -1 ? kBadType : kBadValue;
    // Bounds the count before any item is made, taking an item as at least 4 bytes: with 8 bytes
    // left, a count of 3 is refused. Otherwise a corrupt count could ask for millions of items.
    if (static_cast<size_t>(count) > reply.dataAvailable() / 4)
        return kNotEnoughData;
    value->kind = Value::Kind::kList;
    for (int32_t i = 0; i < count; ++i) {
        value->items.emplace_back();
        if (const status_t status = readResult(*type.element, records, reply, &value->items.back());
            status != kOk)
            return status;
    }
    return kOk;
}

status_t readRecord(const Type& type, const Records& records, const Parcel& reply, Value* value) {
    std::optional<size_t> end;
    if (const status_t status = reply.readSizedItem(&end); status != kOk)
        return status;
    // No end means a null record, which is valid only under an optional, and readResult has
    // handled that case.
    if (!end)
        return kBadType;
    value->kind = Value::Kind::kObject;
    for (const Field& field : records.at(type.name)->fields) {
        Value item;
        // An optional field beyond the record's end was not sent by an older writer, and keeps the
        // default Value. A required field is read all the same; if that runs past the end, the
        // test after the loop catches it.
        if (field.type.kind != TypeKind::kOptional || reply.dataPosition() < *end) {
            if (const status_t status = readResult(field.type, records, reply, &item);
                status != kOk)
                return status;
        }
        value->fields.emplace_back(field.name, std::move(item));
    }
    // With the end at 40, fields that stop at 32 leave 8 bytes from a newer writer, which are
    // skipped by moving to 40; fields that stop at 44 have read into the next item, so the record
    // is refused.
    if (reply.dataPosition() > *end)
        return kBadValue;
    reply.setDataPosition(*end);
    return kOk;
}

}  // namespace

// Reads one item of `type` and leaves the reply just after it. On failure `value` may be partly
// filled.
status_t readResult(const Type& type, const Records& records, const Parcel& reply, Value* value) {
    switch (type.kind) {
        case TypeKind::kList:
            return readList(type, records, reply, value);
        case TypeKind::kOptional: {
            if (type.element->kind == TypeKind::kInterface)
                return readResult(*type.element, records, reply, value);  // null when absent
            // Looks ahead at one int32. -1 is the null form, and the position then stays after it;
            // otherwise the position goes back so that the element's reader sees its own count,
            // length or size. This works because an optional holds no plain numbers, whose value
            // could itself be -1. A failed look ahead is not reported here: the element's reader
            // meets the same data and returns the status.
            const size_t start = reply.dataPosition();
            int32_t head = 0;
            if (reply.readInt32(&head) == kOk && head == -1) {
                value->kind = Value::Kind::kNull;
                return kOk;
            }
            reply.setDataPosition(start);
            return readResult(*type.element, records, reply, value);
        }
        case TypeKind::kRecord:
            return readRecord(type, records, reply, value);
        case TypeKind::kInterface: {
            sp<IBinder> object;
            const status_t status = reply.readStrongBinder(&object);
            // A null reference is no error here, whether or not the type is optional. The text is
            // set in both cases, so the kind is what tells them apart.
            value->kind = object ? Value::Kind::kString : Value::Kind::kNull;
            value->text = "(an object reference)";
            return status;
        }
        default:
            return readScalar(type, reply, value);
    }
}

// One "name: value" line for each result. Strings are shown bare, without JSON quotes or escapes;
// other kinds are shown as JSON.
std::string formatForPeople(const std::vector<std::pair<std::string, Value>>& results) {
    std::string text;
    for (const auto& [name, value] : results)
        text += name + ": " + (value.kind == Value::Kind::kString ? value.text : writeJson(value)) +
                "\n";
    return text;
}

// One JSON object with a field for each result, in the order given, so strings stay quoted and a
// program can read the output back.
std::string formatAsJson(const std::vector<std::pair<std::string, Value>>& results) {
    Value object;
    object.kind = Value::Kind::kObject;
    object.fields = results;
    return writeJson(object) + "\n";
}

}  // namespace velorin::idl::tool

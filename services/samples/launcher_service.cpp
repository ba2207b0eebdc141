/*
 * Turns one request into one line of text. The handler fills a record from the request in wire
 * order, insists that nothing follows it, and only then builds the summary, so a request that
 * fails to parse writes nothing to the reply. Values are escaped as they are appended, so an ASCII
 * space in the line always separates fields.
 */
#include "launcher_service.h"

#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "request_items.h"

namespace samples {

using velorin::CallContext;
using velorin::Parcel;
using velorin::status_t;
using velorin::String16;

namespace {

constexpr int32_t kFirstReservedWord = 0;
constexpr int32_t kSecondReservedWord = -1;
constexpr char16_t kHexDigits[] = u"0123456789abcdef";

struct LaunchRecord {
    std::optional<String16> action;
    std::optional<String16> data;
    std::optional<String16> type;
    int32_t flags = 0;
    std::optional<String16> component;
};

status_t readReservedWord(const Parcel& data, int32_t expected) {
    int32_t word = 0;
    if (const status_t status = data.readInt32(&word); status != velorin::kOk) {
        return status;
    }
    return word == expected ? velorin::kOk : velorin::kBadValue;
}

// The reads follow the order of the items on the wire, so they cannot be rearranged. After the
// first failure the rest are skipped and that status is returned, with the record partly filled.
status_t readLaunchRecord(const Parcel& data, LaunchRecord* record) {
    constexpr size_t kMax = LauncherService::kMaxFieldUnits;
    status_t status = readNullableStringWithin(data, kMax, &record->action);
    if (status == velorin::kOk) {
        status = readNullableStringWithin(data, kMax, &record->data);
    }
    if (status == velorin::kOk) {
        status = readNullableStringWithin(data, kMax, &record->type);
    }
    if (status == velorin::kOk) {
        status = data.readInt32(&record->flags);
    }
    if (status == velorin::kOk) {
        status = readNullableStringWithin(data, kMax, &record->component);
    }
    if (status == velorin::kOk) {
        status = readReservedWord(data, kFirstReservedWord);
    }
    if (status == velorin::kOk) {
        status = readReservedWord(data, kSecondReservedWord);
    }
    return status;
}

// Writes only the low 8 bits of the unit, so callers must pass units up to 0xff; a line feed
// becomes \x0a.
void appendEscaped(std::u16string& out, char16_t unit) {
    out += u"\\x";
    out += kHexDigits[(unit >> 4) & 0xf];
    out += kHexDigits[unit & 0xf];
}

void appendField(std::u16string& out, std::u16string_view name,
                 const std::optional<String16>& value) {
    out += u' ';
    out += name;
    out += u'=';
    if (!value) {
        out += u'-';
        return;
    }
    // A lone "-" would read as an absent field, so it becomes \x2d; a hyphen inside a longer value
    // stays as it is.
    if (value->view() == u"-") {
        appendEscaped(out, u'-');
        return;
    }
    for (const char16_t unit : value->view()) {
        // The backslash is escaped too, so a value that holds the text \x20 comes out as \x5cx20
        // and cannot be taken for an escaped space.
        if (unit <= u' ' || unit == u'\\' || unit == u'\x7f') {
            appendEscaped(out, unit);
        } else {
            out += unit;
        }
    }
}

std::u16string summarize(const LaunchRecord& record) {
    std::u16string out = u"launch";
    appendField(out, u"action", record.action);
    appendField(out, u"data", record.data);
    appendField(out, u"type", record.type);
    out += u" flags=0x";
    // Eight digits hold any uint32 in hex. Without the cast to unsigned, flags of -1 would print
    // as -1 instead of ffffffff, and INT32_MIN would need a ninth character for its sign. to_chars
    // writes no terminator, hence the end pointer.
    char hex[8];
    const char* end =
        std::to_chars(std::begin(hex), std::end(hex), static_cast<uint32_t>(record.flags), 16).ptr;
    for (const char* digit = hex; digit != end; ++digit) {
        out += static_cast<char16_t>(*digit);
    }
    appendField(out, u"component", record.component);
    return out;
}

}  // namespace

const velorin::Method<LauncherService> LauncherService::kMethods[] = {
    {kLaunch, "LAUNCH", "intent KEY=VALUE... -> s16 summary", &LauncherService::launch},
};

LauncherService::LauncherService() : MethodTableObject(kToken, kMethods) {}

status_t LauncherService::launch(const Parcel& data, Parcel* reply,
                                 const CallContext& /*context*/) {
    LaunchRecord record;
    // The record is read while the arguments are evaluated, so the cursor already stands after it
    // when expectEndAfter looks for leftover items.
    if (const status_t status = expectEndAfter(data, readLaunchRecord(data, &record));
        status != velorin::kOk) {
        return status;
    }
    return reply->writeString16(String16(summarize(record)));
}

}  // namespace samples

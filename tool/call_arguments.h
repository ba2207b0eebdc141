// The typed arguments of a call: from command-line words to items of the send parcel.
#pragma once

#include <velorin/ipc.h>
#include <velorin/text.h>

#include <cstdint>

namespace service_tool {

// The fields an "intent" argument collects from its KEY=VALUE words. The texts point into the
// argument words, which are split in place; null means absent.
struct IntentArgs {
    const char* action = nullptr;
    const char* data = nullptr;
    const char* type = nullptr;
    int32_t launchFlags = 0;
    const char* component = nullptr;
};

// Reads decimal text as atoi does (leading white space, an optional sign, the digits up to the
// first other character; no digits give 0), but without its undefined overflow: the value is
// taken modulo 2^32, so "4294967295" and "-1" give the same bits.
int32_t parseDecimal32(const char* text);

// Appends `text` as a string, or the 32-bit value -1 when it is null.
void writeStringOrNull(velorin::Parcel& parcel, const char* text);

// Appends the typed arguments (i32 INT, s16 STR, null, intent KEY=VALUE...) that start at the
// global cursor optind, advancing it. On a bad argument it writes one diagnostic line to `err`,
// stops on that word and returns true; the items before it stay in the parcel.
bool writeCallArguments(velorin::Parcel& parcel, int argc, char** argv,
                        velorin::TextOutput& err = velorin::aerr);

}  // namespace service_tool

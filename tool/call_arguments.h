// The typed arguments of a call: from command-line words to items of the send parcel.
#pragma once

#include <velorin/ipc.h>
#include <velorin/text.h>

#include <cstdint>

namespace service_tool {

// Reads decimal text as atoi does (leading white space, an optional sign, the digits up to the
// first other character; no digits give 0), but without its undefined overflow: the value is
// taken modulo 2^32, so "4294967295" and "-1" give the same bits.
int32_t parseDecimal32(const char* text);

// Appends the typed arguments (i32 INT, s16 STR, null, intent KEY=VALUE...) that start at the
// global cursor optind, advancing it. On a bad argument it writes one diagnostic line to `err`,
// stops on that word and returns true; the items before it stay in the parcel.
bool writeCallArguments(velorin::Parcel& parcel, int argc, char** argv,
                        velorin::TextOutput& err = velorin::aerr);

}  // namespace service_tool

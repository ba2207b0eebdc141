/*
 * Turns command-line words into parcel items, in the order given. writeCallArguments walks argv
 * with getopt's global cursor optind and picks a writer by the type word; for an intent,
 * readIntent advances the same cursor over the fields, and writeIntent then writes the collected
 * record. Words of an intent are modified while they are split, so argv must be writable and
 * outlive the record.
 */
#include "call_arguments.h"

#include <unistd.h>

#include <cctype>
#include <cstring>

namespace service_tool {
namespace {

// The fields an "intent" argument collects from its KEY=VALUE words. The texts point into the
// argument words, which are split in place; null means absent.
struct IntentArgs {
    const char* action = nullptr;
    const char* data = nullptr;
    const char* type = nullptr;
    int32_t launchFlags = 0;
    const char* component = nullptr;
};

// Reads the KEY=VALUE words after "intent" up to the first word without a KEY, which is left
// for the argument loop.
IntentArgs readIntent(int argc, char** argv) {
    IntentArgs intent;
    while (optind < argc) {
        char* context = nullptr;
        // strtok_r overwrites the separator in argv and skips leading ones, so the key is null
        // only for a word that is empty or consists of '=' alone.
        const char* key = strtok_r(argv[optind], "=", &context);
        if (key == nullptr) {
            break;
        }
        // Null when nothing follows the key, so "data=" is the same as leaving data out.
        const char* value = strtok_r(nullptr, "=", &context);
        if (std::strcmp(key, "action") == 0) {
            intent.action = value;
        } else if (std::strcmp(key, "data") == 0) {
            intent.data = value;
        } else if (std::strcmp(key, "type") == 0) {
            intent.type = value;
        } else if (std::strcmp(key, "launchFlags") == 0) {
            // parseDecimal32 reads its text without a null check, so a missing value has to be
            // caught here.
            intent.launchFlags = value != nullptr ? parseDecimal32(value) : 0;
        } else if (std::strcmp(key, "component") == 0) {
            intent.component = value;
        }
        // Reached for unknown keys too, which are skipped silently.
        ++optind;
    }
    return intent;
}

void writeStringOrNull(velorin::Parcel& parcel, const char* text) {
    if (text == nullptr) {
        // An absent field is written as a null string, which is distinct from an empty one.
        parcel.writeNullString16();
    } else {
        parcel.writeString16(velorin::String16(text));
    }
}

void writeIntent(velorin::Parcel& parcel, const IntentArgs& intent) {
    // The fields have no tags, so their order is the format, and an absent one must still fill its
    // place.
    writeStringOrNull(parcel, intent.action);
    writeStringOrNull(parcel, intent.data);
    writeStringOrNull(parcel, intent.type);
    parcel.writeInt32(intent.launchFlags);
    writeStringOrNull(parcel, intent.component);
    // The record's two reserved words.
    parcel.writeInt32(0);
    parcel.writeInt32(-1);
}

}  // namespace

int32_t parseDecimal32(const char* text) {
    const char* cursor = text;
    // isspace is undefined for negative values, which a plain char may have.
    while (std::isspace(static_cast<unsigned char>(*cursor)) != 0) {
        ++cursor;
    }
    const bool negative = *cursor == '-';
    if (*cursor == '-' || *cursor == '+') {
        ++cursor;
    }
    // Unsigned arithmetic wraps where a signed overflow would be undefined.
    uint32_t magnitude = 0;
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
        magnitude = magnitude * 10u + static_cast<uint32_t>(*cursor - '0');
    }
    // The sign is applied before the conversion: "-5" gives magnitude 5, then 0 - 5 = 4294967291,
    // which becomes -5.
    return static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
}

bool writeCallArguments(velorin::Parcel& parcel, int argc, char** argv, velorin::TextOutput& err) {
    // Each branch either moves optind past what it used or returns, so the loop ends.
    while (optind < argc) {
        const char* word = argv[optind];
        if (std::strcmp(word, "i32") == 0) {
            // Steps from the type word to its value; if that is missing, optind has already
            // reached argc.
            if (++optind >= argc) {
                err << "service: no integer supplied for 'i32'" << velorin::endl;
                return true;
            }
            parcel.writeInt32(parseDecimal32(argv[optind++]));
        } else if (std::strcmp(word, "s16") == 0) {
            if (++optind >= argc) {
                err << "service: no string supplied for 's16'" << velorin::endl;
                return true;
            }
            parcel.writeString16(velorin::String16(argv[optind++]));
        } else if (std::strcmp(word, "null") == 0) {
            ++optind;
            parcel.writeStrongBinder(nullptr);
        } else if (std::strcmp(word, "intent") == 0) {
            ++optind;
            writeIntent(parcel, readIntent(argc, argv));
        } else {
            // optind is not advanced, so the caller finds it on the unknown word.
            err << "service: unknown option " << word << velorin::endl;
            return true;
        }
    }
    return false;
}

}  // namespace service_tool

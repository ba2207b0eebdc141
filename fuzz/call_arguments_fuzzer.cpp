// The tool's argument marshalling on arbitrary argument words: the input, split at its zero bytes,
// is the command line after CODE. writeCallArguments must stop on the first bad word with its
// diagnostic, or take every word; the parcel must hold whole items and no error.
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "call_arguments.h"
#include "fuzz_support.h"

namespace velorin::fuzz {
namespace {

class CaptureOutput : public TextOutput {
  public:
    void writeText(const char* bytes, size_t length) override { text.append(bytes, length); }
    std::string text;
};

void run(std::span<const uint8_t> input) {
    // Words are written to in place (an intent's KEY=VALUE is split there), as argv's may be.
    std::vector<std::string> words(1);
    for (const uint8_t byte : input) {
        if (byte == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(byte));
        }
    }
    if (input.empty()) {
        words.clear();
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    optind = 0;
    Parcel parcel;
    CaptureOutput err;
    const bool argumentError = service_tool::writeCallArguments(parcel, argc, argv.data(), err);

    VELORIN_ASSERT(optind >= 0 && optind <= argc);
    VELORIN_ASSERT(parcel.errorState() == kOk);
    VELORIN_ASSERT(parcel.dataSize() % 4 == 0);
    if (argumentError) {
        // It stops on the word it names, or past the end when a value is missing.
        VELORIN_ASSERT((optind < argc &&
                        err.text == "service: unknown option " +
                                        std::string(argv[static_cast<size_t>(optind)]) + "\n") ||
                       (optind == argc && (err.text == "service: no integer supplied for 'i32'\n" ||
                                           err.text == "service: no string supplied for 's16'\n")));
    } else {
        VELORIN_ASSERT(optind == argc);
        VELORIN_ASSERT(err.text.empty());
    }
}

}  // namespace
}  // namespace velorin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velorin::fuzz::run(std::span<const uint8_t>(data, size));
    return 0;
}

#include "test_service.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "velorin/string16.h"
#include "velorin/text_output.h"

namespace test_service {

TestService::TestService(const Options& options, velorin::UniqueFd record)
    : LocalObject(velorin::String16(std::string_view(options.token))),
      tokenStatus_(options.tokenStatus),
      tokenOnFailure_(options.tokenOnFailure),
      status_(options.status),
      echo_(options.echo),
      hang_(options.hang),
      printCalls_(options.printCalls),
      record_(std::move(record)) {}

velorin::status_t TestService::dispatch(uint32_t code, const velorin::Parcel& data,
                                        velorin::Parcel* reply,
                                        const velorin::CallContext& context) {
    record(code, data, context);
    return LocalObject::dispatch(code, data, reply, context);
}

velorin::status_t TestService::onTokenQuery(velorin::Parcel* reply,
                                            const velorin::CallContext& context) {
    if (tokenStatus_ == velorin::kOk) {
        return LocalObject::onTokenQuery(reply, context);
    }
    if (tokenOnFailure_) {
        (void)LocalObject::onTokenQuery(reply, context);
    }
    return tokenStatus_;
}

velorin::status_t TestService::onInvoke(uint32_t code, const velorin::Parcel& data,
                                        velorin::Parcel* reply,
                                        const velorin::CallContext& /*context*/) {
    if (printCalls_) {
        velorin::aout << "call " << code << velorin::endl;
    }
    if (hang_) {
        // The handler holds the service loop until SIGTERM or SIGINT, which end the process as
        // they end a service that is not held up: with status 0.
        sigset_t termination;
        sigemptyset(&termination);
        sigaddset(&termination, SIGTERM);
        sigaddset(&termination, SIGINT);
        pthread_sigmask(SIG_BLOCK, &termination, nullptr);
        int signal = 0;
        sigwait(&termination, &signal);
        _exit(0);
    }
    if (status_ != velorin::kOk || !echo_) {
        return status_;
    }
    // The request's interface token, when it starts with a string, is not echoed.
    data.setDataPosition(0);
    velorin::String16 token;
    if (data.readString16(&token) != velorin::kOk) {
        data.setDataPosition(0);
    }
    return reply->writeBytes(data.data().subspan(data.dataPosition()));
}

void TestService::record(uint32_t code, const velorin::Parcel& data,
                         const velorin::CallContext& context) {
    if (!record_) {
        return;
    }
    static constexpr char kHexDigits[] = "0123456789abcdef";
    const std::span<const uint8_t> bytes = data.data();
    std::string line = "code=" + std::to_string(code) + " flags=" + std::to_string(context.flags) +
                       " size=" + std::to_string(bytes.size()) +
                       " fds=" + std::to_string(context.descriptorsReceived) + " data=";
    line.reserve(line.size() + 2 * bytes.size() + 1);
    for (const uint8_t byte : bytes) {
        line += kHexDigits[byte >> 4];
        line += kHexDigits[byte & 0xf];
    }
    line += '\n';
    // One write, so that the line lands whole at the end of the file even when other processes
    // append to it too; the rest follows only if a signal or a full disk cut it short.
    const char* next = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(record_.get(), next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace test_service

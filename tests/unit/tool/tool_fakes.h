// Stand-ins for the runtime's objects and streams, so the tool's commands run in-process.
#pragma once

#include <velorin/ipc.h>
#include <velorin/text.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace service_tool::fakes {

// A stream that keeps what is written to it.
class CaptureOutput : public velorin::TextOutput {
  public:
    void writeText(const char* bytes, size_t length) override {
        text.append(bytes, length);
        ++writes;
    }

    std::string text;
    size_t writes = 0;
};

// The text form of a parcel, as the tool prints it.
inline std::string printed(const velorin::Parcel& parcel) {
    CaptureOutput out;
    parcel.print(out, 0);
    return out.text;
}

inline std::vector<uint8_t> bytesOf(const velorin::Parcel& parcel) {
    return {parcel.data().begin(), parcel.data().end()};
}

// A command line with writable words, as a process receives it. Not movable: argv points into
// the words.
class Args {
  public:
    Args(std::initializer_list<std::string> words) : Args(std::vector<std::string>(words)) {}
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& word : words_) {
            pointers_.push_back(word.data());
        }
        pointers_.push_back(nullptr);
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// A service that answers the token query with `token` (or fails it with `tokenStatus`, writing
// the token all the same when `tokenDespiteFailure`) and every other code with the reply value 42
// and `callStatus`; it records what it receives.
class FakeService : public velorin::IBinder {
  public:
    struct Transaction {
        uint32_t code;
        uint32_t flags;
        std::vector<uint8_t> data;
    };

    static constexpr int32_t kReplyValue = 42;

    explicit FakeService(const char* interfaceToken) : token(interfaceToken) {}

    velorin::status_t invoke(uint32_t code, const velorin::Parcel& data, velorin::Parcel* reply,
                             uint32_t flags) override {
        transactions.push_back({code, flags, bytesOf(data)});
        if (code == velorin::kTokenQueryCode) {
            if (tokenStatus == velorin::kOk || tokenDespiteFailure) {
                reply->writeString16(token);
            }
            return tokenStatus;
        }
        if (callStatus == velorin::kOk) {
            reply->writeInt32(kReplyValue);
        }
        return callStatus;
    }
    velorin::status_t invokeWithin(std::chrono::milliseconds limit, uint32_t code,
                                   const velorin::Parcel& data, velorin::Parcel* reply,
                                   uint32_t flags) override {
        limits.push_back(limit);
        return invoke(code, data, reply, flags);
    }
    bool isAlive() const override { return true; }

    velorin::String16 token;
    velorin::status_t tokenStatus = velorin::kOk;
    bool tokenDespiteFailure = false;
    velorin::status_t callStatus = velorin::kOk;
    std::vector<Transaction> transactions;
    std::vector<std::chrono::milliseconds> limits;  // of the calls made with invokeWithin
};

// A registry of fake services. `listed` is what enumerateServices reports, which may hold names
// that findService does not find. The manager fails the lookups of the names in `lookupFailures`,
// and the enumeration when `enumerationFailure` is not kOk, as a real one whose connection ends
// or that refuses.
class FakeServiceManager : public velorin::ServiceManager {
  public:
    velorin::sp<velorin::IBinder> findService(const velorin::String16& name,
                                              velorin::status_t* status = nullptr) override {
        ++lookups;
        const auto failure = lookupFailures.find(name);
        if (status != nullptr) {
            *status = failure == lookupFailures.end() ? velorin::kOk : failure->second;
        }
        const auto found = services.find(name);
        if (failure != lookupFailures.end() || found == services.end()) {
            return nullptr;
        }
        return velorin::sp<velorin::IBinder>(found->second);
    }
    velorin::Vector<velorin::String16> enumerateServices(
        velorin::status_t* status = nullptr) override {
        ++enumerations;
        if (status != nullptr) {
            *status = enumerationFailure;
        }
        velorin::Vector<velorin::String16> names;
        for (const velorin::String16& name : listed) {
            names.add(name);
        }
        return names;
    }
    velorin::status_t registerService(const velorin::String16&,
                                      const velorin::sp<velorin::IBinder>&) override {
        return velorin::kInvalidOperation;
    }

    velorin::sp<FakeService> add(const char* name, const char* token) {
        auto service = velorin::sp<FakeService>::make(token);
        services[velorin::String16(name)] = service;
        listed.emplace_back(name);
        return service;
    }

    std::map<velorin::String16, velorin::sp<FakeService>> services;
    std::vector<velorin::String16> listed;
    std::map<velorin::String16, velorin::status_t> lookupFailures;
    velorin::status_t enumerationFailure = velorin::kOk;
    int lookups = 0;
    int enumerations = 0;
};

}  // namespace service_tool::fakes

// The service manager's protocol: the requests that the runtime sends it, their replies, and the
// payload of the connection offers that it sends to services. Each message is a struct with one
// write and one read; the layout of every message is written here and nowhere else.
//
// Every request starts with the service manager's interface token; the token query (the code that
// every object answers) is the one request without it. Reads check everything a peer controls:
// the token, the descriptors a request may carry, and counts and lengths against their limits
// before anything is allocated. Bytes after a request's last item are left unread, so that a later
// version may add items (a registration excepted: there what follows the tag is the channel); a
// reply holds its items and nothing more. A read that fails returns a status and leaves its struct
// unspecified.
//
// To add a request: its code below, a struct with its `kCode` and `Reply`, its write and read in
// service_manager_protocol.cpp, a route and a handler in the daemon's broker, and the call in the
// runtime's proxy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/frame.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/string16.h"
#include "velorin/unique_fd.h"

namespace velorin::protocol {

// Interface token of the service manager: its answer to the token query, and the head of every
// request. The version changes when a request changes in a way that older peers would misread.
inline constexpr std::u16string_view kServiceManagerToken = u"velorin.registry.v1";

enum ServiceManagerCode : uint32_t {
    kFindService = 1,
    kListServices = 2,
    kRegisterService = 3,
    kFindServices = 4,
};

// Names one kFindServices request may hold: each found one brings a descriptor, and a reply
// carries at most Parcel::kMaxDescriptors.
inline constexpr size_t kMaxNamesPerFind = 32;
static_assert(kMaxNamesPerFind <= Parcel::kMaxDescriptors);

// Name rules: 1 to 255 UTF-16 code units, no control characters (below U+0020, U+007F to U+009F).
inline constexpr size_t kMaxServiceNameUnits = 255;

// A page of kListServices stops once it holds this many bytes of names.
inline constexpr size_t kListPageBytes = 256u << 10;

// Bytes that `name` takes in a kListServices reply.
size_t listedNameBytes(const String16& name);

// The token query. data: anything (objects answer it whatever it carries), no descriptor.
struct TokenReply {
    String16 token;
};
struct TokenQuery {
    static constexpr uint32_t kCode = kTokenQueryCode;
    using Reply = TokenReply;
};

// kFindService. data: string name. reply: an object reference, null when the name is not
// registered; the service manager offers the service the other end of the new connection. After a
// reference that is not null: int32 pid, int32 uid, int32 gid of the process that registered the
// name, as the service manager read them from the kernel (SO_PEERCRED of the registration's
// client connection).
struct FindReply {
    UniqueFd connection;    // none when the name is not registered
    ServingProcess server;  // of a connection only
};
struct FindRequest {
    static constexpr uint32_t kCode = kFindService;
    using Reply = FindReply;
    String16 name;
};

// kFindServices. data: int32 count (1 to kMaxNamesPerFind), that many string names. reply: that
// many object references, in order, each as kFindService answers it (with its serving process).
// One round trip for many lookups.
struct FindManyReply {
    std::vector<FindReply> found;  // one per name; no connection where it is not registered
};
struct FindManyRequest {
    static constexpr uint32_t kCode = kFindServices;
    using Reply = FindManyReply;
    std::vector<String16> names;
};

// kListServices. data: string or absent string `after`, or nothing (as absent). reply: int32
// count, that many strings (the sorted names after `after`, or from the start), int32 more (1
// when names follow the page, else 0).
struct ListReply {
    std::vector<String16> names;
    bool more = false;
};
struct ListRequest {
    static constexpr uint32_t kCode = kListServices;
    using Reply = ListReply;
    std::optional<String16> after;
};

// kRegisterService. data: string name, int32 tag, and the registration channel as an object
// reference, or nothing after the tag to use the channel that an earlier registration over the
// same client connection brought (kInvalidOperation when there is none). reply: status only.
// Every registration of a process may share one channel: the service manager sends the offers for
// all of them there, naming the registration by its tag, and groups the offers of one request
// into one write. A registration lasts as long as its channel, unless a newer registration takes
// its name: then a kRegistrationEnded frame with its tag says so, and the channel closes if it
// serves no other and no later registration can join it. A refused registration leaves the
// connection's channel as it was.
struct RegisterReply {};
struct RegisterRequest {
    static constexpr uint32_t kCode = kRegisterService;
    using Reply = RegisterReply;
    String16 name;
    uint32_t tag = 0;
    UniqueFd channel;  // none to join the connection's channel
};

// Payload of a kConnectionOffer frame: the caller's credentials as the service manager read them
// from the kernel, and the tag of the registration whose object the caller looked up. The new
// connection is the frame's one descriptor. Four little-endian 32-bit words in this order.
struct ConnectionOffer {
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t tag = 0;
};
using ConnectionOfferBytes = std::array<uint8_t, transport::kConnectionOfferBytes>;

status_t write(const TokenQuery& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, TokenQuery* request);
status_t write(const TokenReply& reply, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, TokenReply* reply);

status_t write(const FindRequest& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, FindRequest* request);
// Moves the connection into `data`.
status_t write(FindReply reply, Parcel* data);
// Takes the connection out of `data`.
[[nodiscard]] status_t read(const Parcel& data, FindReply* reply);

status_t write(const FindManyRequest& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, FindManyRequest* request);
status_t write(FindManyReply reply, Parcel* data);
// Reads up to kMaxNamesPerFind references: the caller compares their number with its request's.
[[nodiscard]] status_t read(const Parcel& data, FindManyReply* reply);

status_t write(const ListRequest& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, ListRequest* request);
status_t write(const ListReply& reply, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, ListReply* reply);

// Moves the channel into `data`.
status_t write(RegisterRequest request, Parcel* data);
// Takes the channel out of `data`; its kind of socket is for the service manager to check.
[[nodiscard]] status_t read(const Parcel& data, RegisterRequest* request);
status_t write(const RegisterReply& reply, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, RegisterReply* reply);

ConnectionOfferBytes write(const ConnectionOffer& offer);
// kBadValue unless `payload` is exactly one offer.
[[nodiscard]] status_t read(std::span<const uint8_t> payload, ConnectionOffer* offer);

}  // namespace velorin::protocol

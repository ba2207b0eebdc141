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
inline constexpr std::u16string_view kServiceManagerToken = u"velorin.registry.v3";

enum ServiceManagerCode : uint32_t {
    kFindService = 1,
    kListServices = 2,
    kRegisterService = 3,
    kFindServices = 4,
    kConnectProcess = 5,
    kOpenWatchChannel = 6,
    kWatchName = 7,
    kCancelNameWatch = 8,
};

// Names one kFindServices request may hold.
inline constexpr size_t kMaxNamesPerFind = 32;

// A process that serves objects, as the service manager names it: from the kernel's word on the
// process (its pid and the time it started), so that the name never stands for another process,
// not even across a restart of the service manager. A client keeps one connection to each.
using ProcessKey = uint64_t;

// A one-time right to an object, handed to one caller: the service manager makes one for each
// lookup, and the caller claims it on its connection to the object's process (kClaimCode), which
// checks it with the key of the registration's channel (protocol/ticket.h). Nothing goes to the
// process for a lookup.
inline constexpr size_t kTicketBytes = 32;
using Ticket = std::array<uint8_t, kTicketBytes>;
// The key of a registration channel, for the tickets of its registrations.
inline constexpr size_t kChannelKeyBytes = 32;
using ChannelKey = std::array<uint8_t, kChannelKeyBytes>;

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

// kFindService. data: string name. reply: int32 found (0 or 1); when 1: uint64 process (its key),
// uint64 handle (the object, as the process names it on every connection), the ticket's 32 bytes
// (as eight int32 words),
// and int32 pid, int32 uid, int32 gid of the process that registered the name, as the service
// manager read them from the kernel (SO_PEERCRED of the registration's client connection). A
// 64-bit word is a parcel's uint64 (8 little-endian bytes). No descriptor: a client connected to
// the process already calls over that connection, one that is not asks for a connection
// (kConnectProcess).
struct FindReply {
    bool found = false;
    ProcessKey process = 0;
    uint64_t handle = 0;
    Ticket ticket{};
    ServingProcess server;
};
struct FindRequest {
    static constexpr uint32_t kCode = kFindService;
    using Reply = FindReply;
    String16 name;
};

// kFindServices. data: int32 count (1 to kMaxNamesPerFind), that many string names. reply: that
// many answers, in order, each as kFindService answers it. One round trip for many lookups.
struct FindManyReply {
    std::vector<FindReply> found;  // one per name
};
struct FindManyRequest {
    static constexpr uint32_t kCode = kFindServices;
    using Reply = FindManyReply;
    std::vector<String16> names;
};

// kConnectProcess. data: uint64 process. reply: an object item that carries a new connection to
// that process, which the service manager offers the process's registration channel (a
// kConnectionOffer with the caller's credentials and tag 0). kNameNotFound when no registration
// channel of that process is open.
struct ConnectReply {
    UniqueFd connection;
};
struct ConnectRequest {
    static constexpr uint32_t kCode = kConnectProcess;
    using Reply = ConnectReply;
    ProcessKey process = 0;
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
// connection's channel as it was. The registration's object is, on every connection to the process,
// the handle that equals its tag. reply: uint64 process, the key that lookups give for it; the
// key of the registration's channel (32 bytes as eight int32 words), with which the process checks
// the tickets of the channel's registrations; uint64 the service manager's monotonic clock in
// milliseconds as it answers, against which the process reads the tickets' expiry. A registration
// that joins a channel gets that channel's key again.
struct RegisterReply {
    ProcessKey process = 0;
    ChannelKey channelKey{};
    uint64_t clockMs = 0;
};
struct RegisterRequest {
    static constexpr uint32_t kCode = kRegisterService;
    using Reply = RegisterReply;
    String16 name;
    uint32_t tag = 0;
    UniqueFd channel;  // none to join the connection's channel
};

// Payload of a kConnectionOffer frame: the caller's credentials as the service manager read them
// from the kernel, and a tag, 0: the connection serves the process's objects as their handles
// name them, each to a caller that claims a ticket for it. The new connection is the frame's one
// descriptor. Four little-endian 32-bit words in this order.
struct ConnectionOffer {
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t tag = 0;
};
using ConnectionOfferBytes = std::array<uint8_t, transport::kConnectionOfferBytes>;

// Name watches. A client connection may have one watch channel open: a connection on which the
// service manager sends the client a name event for each change of a name that the client watches
// over that client connection, and from which it reads nothing (a client that writes there loses
// it). The channel ends with its client connection, when the client closes it, or when its events
// go unread past the service manager's limit; its watches end with it.
//
// A watch event is a one-way transaction frame (kInvokeOneWay, no reply) whose code is the tag of
// the watch and whose payload is the change: one little-endian 32-bit word. No descriptor. Only a
// watch channel carries them, so no older peer ever meets one.
//
// kOpenWatchChannel. data: nothing after the token. reply: an object item that carries the client's
// end of the new watch channel. kInvalidOperation when the connection has one open.
struct WatchChannelReply {
    UniqueFd channel;
};
struct WatchChannelRequest {
    static constexpr uint32_t kCode = kOpenWatchChannel;
    using Reply = WatchChannelReply;
};

// kWatchName. data: string name, int32 tag (the client's name for the watch, which its events
// carry; one watch of the channel at a time may have it). reply: nothing. Events follow for the
// changes made after the watch, never for the registration that holds the name now.
// kInvalidOperation when the connection has no watch channel, kPermissionDenied for a name the
// caller may not look up, kBadValue for a name outside the name rules or a tag in use.
struct WatchReply {};
struct WatchRequest {
    static constexpr uint32_t kCode = kWatchName;
    using Reply = WatchReply;
    String16 name;
    uint32_t tag = 0;
};

// kCancelNameWatch. data: int32 tag. reply: nothing; kNameNotFound when the connection's channel
// has no watch of that tag. Events that were on their way when it was cancelled may still come.
struct CancelWatchReply {};
struct CancelWatchRequest {
    static constexpr uint32_t kCode = kCancelNameWatch;
    using Reply = CancelWatchReply;
    uint32_t tag = 0;
};

// What became of a watched name.
enum class NameChange : uint32_t {
    kRegistered = 1,  // a registration took the name, which none held
    kReplaced = 2,    // a new registration took the name from the one that held it
    kEnded = 3,       // the registration that held the name ended, and none holds it now
};
struct WatchEvent {
    uint32_t tag = 0;
    NameChange change = NameChange::kRegistered;

    friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};
inline constexpr size_t kWatchEventFrameBytes = sizeof(transport::FrameHeader) + 4;
using WatchEventFrame = std::array<uint8_t, kWatchEventFrameBytes>;

status_t write(const TokenQuery& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, TokenQuery* request);
status_t write(const TokenReply& reply, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, TokenReply* reply);

status_t write(const FindRequest& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, FindRequest* request);
status_t write(const FindReply& reply, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, FindReply* reply);

status_t write(const FindManyRequest& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, FindManyRequest* request);
status_t write(const FindManyReply& reply, Parcel* data);
// Reads up to kMaxNamesPerFind answers: the caller compares their number with its request's.
[[nodiscard]] status_t read(const Parcel& data, FindManyReply* reply);

status_t write(const ConnectRequest& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, ConnectRequest* request);
// Moves the connection into `data`.
status_t write(ConnectReply reply, Parcel* data);
// Takes the connection out of `data`.
[[nodiscard]] status_t read(const Parcel& data, ConnectReply* reply);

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

status_t write(const WatchChannelRequest& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, WatchChannelRequest* request);
// Moves the channel into `data`.
status_t write(WatchChannelReply reply, Parcel* data);
// Takes the channel out of `data`.
[[nodiscard]] status_t read(const Parcel& data, WatchChannelReply* reply);

status_t write(const WatchRequest& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, WatchRequest* request);
status_t write(const WatchReply& reply, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, WatchReply* reply);

status_t write(const CancelWatchRequest& request, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, CancelWatchRequest* request);
status_t write(const CancelWatchReply& reply, Parcel* data);
[[nodiscard]] status_t read(const Parcel& data, CancelWatchReply* reply);

// The whole frame of `event`, header and payload.
WatchEventFrame write(const WatchEvent& event);
// kProtocolError unless `frame` is a watch event: a one-way transaction without descriptors whose
// payload is one of the changes above.
[[nodiscard]] status_t read(const transport::Frame& frame, WatchEvent* event);

}  // namespace velorin::protocol

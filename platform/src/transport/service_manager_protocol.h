// The transactions that the runtime and the service manager exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velorin/parcel.h"
#include "velorin/string16.h"

namespace velorin::transport {

// Interface token of the service manager itself (its answer to the token query).
inline constexpr const char16_t* kServiceManagerToken = u"velorin.IServiceManager";

// A request to the service manager as it starts: the service manager's token.
inline Parcel serviceManagerRequest() {
    Parcel data;
    data.writeInterfaceToken(String16(std::u16string_view(kServiceManagerToken)));
    return data;
}

// Codes of transactions on a connection to the service manager. Every request starts with the
// service manager's interface token.
enum ServiceManagerCode : uint32_t {
    // data: string name. reply: object reference (null when the name is not registered); the
    // service manager offers the service the other end of the new connection.
    kFindService = 1,
    // data: string or absent string `after`. reply: int32 count, that many strings (the sorted
    // names after `after`, or from the start), int32 more (1 when names follow the page).
    kListServices = 2,
    // data: string name, int32 tag, and the registration channel as an object reference, or
    // nothing after the tag to use the channel that an earlier registration over the same client
    // connection brought (kInvalidOperation when there is none). reply: status only. Every
    // registration of a process may share one channel: the service manager sends the offers for
    // all of them there, naming the registration by its tag, and groups the offers of one request
    // into one write. A registration lasts as long as its channel, unless a newer registration
    // takes its name: then a kRegistrationEnded frame with its tag says so, and the channel
    // closes if it serves no other and no later registration can join it. A refused registration
    // leaves the connection's channel as it was.
    kRegisterService = 3,
    // data: int32 count (1 to kMaxNamesPerFind), that many string names. reply: that many object
    // references, in order, each as kFindService answers it. One round trip for many lookups.
    kFindServices = 4,
};

// Names one kFindServices request may hold: each found one brings a descriptor, and a reply
// carries at most Parcel::kMaxDescriptors.
inline constexpr size_t kMaxNamesPerFind = 32;

// Name rules: 1 to 255 UTF-16 code units, no control characters (below U+0020, U+007F to U+009F).
inline constexpr size_t kMaxServiceNameUnits = 255;

// A page of kListServices stops once it holds this many bytes of names.
inline constexpr size_t kListPageBytes = 256u << 10;

}  // namespace velorin::transport

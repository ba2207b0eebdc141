/*
 * Encodes and decodes the messages exchanged with the service manager, a write and a read for
 * each, so that both ends keep one layout and one order of fields. Requests open with the
 * interface token, which readHead checks before any field is read; only TokenQuery goes without.
 * Replies carry no token and must be read to their exact end. Writers often ignore the result of a
 * single write, because a failed parcel keeps its error state and the last write or errorState()
 * returns it. Connection offers and watch events travel as fixed bytes outside a parcel.
 */
#include "protocol/service_manager_protocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "parcel/parcel_transport.h"

namespace velorin::protocol {
namespace {

// Smallest string item: its length word and a terminator unit padded to 4 bytes. Bounds a count
// of strings by the bytes that remain before anything is allocated for them.
constexpr size_t kMinStringItemBytes = 8;

const String16& serviceManagerToken() {
    // Never destroyed: a thread of the runtime may still make a request while static objects go
    // at exit (re-registering after the service manager came back).
    static const String16* const token = new String16(kServiceManagerToken);
    return *token;
}

// The head of a request: the token, and no more descriptors than the request may carry. A request
// that fails either is refused before anything of it is read.
status_t readHead(const Parcel& data, size_t maxDescriptors) {
    // Whatever status the check gives, the caller sees kBadType, which sets a wrong token apart
    // from the kBadValue of too many descriptors. On success the cursor stands at the first field
    // of the request.
    if (data.enforceInterfaceToken(serviceManagerToken()) != kOk) {
        return kBadType;
    }
    return data.descriptorCount() > maxDescriptors ? kBadValue : kOk;
}

// A reply holds its items and nothing after them.
status_t readEnd(const Parcel& data, status_t status) {
    // An earlier failure passes through as it is; only a kOk with bytes left over turns into
    // kBadValue.
    return status == kOk && data.dataAvailable() > 0 ? kBadValue : status;
}

// Without a connection a null item is written, so that the reply still holds one item.
// readConnectionReply accepts a connection item only and gives kBadType for the null one.
status_t writeReference(UniqueFd connection, Parcel* data) {
    return connection ? ParcelTransport::writeConnection(*data, std::move(connection))
                      : ParcelTransport::writeNullObject(*data);
}

// A reply that is a connection and nothing else.
status_t readConnectionReply(const Parcel& data, UniqueFd* connection) {
    // Emptied first, so that a failed read does not leave the caller with the connection of an
    // earlier reply. The descriptor is taken before readEnd looks at what remains, so with
    // kBadValue for leftover bytes `connection` may already be filled: only kOk makes it count.
    connection->reset();
    return readEnd(data, ParcelTransport::readConnection(data, connection));
}

// Strings any parcel could hold.
constexpr size_t kMaxStrings = Parcel::kMaxDataBytes / kMinStringItemBytes;

// A count of strings: kBadValue outside 0 to `most`, kNotEnoughData when the rest of `data` could
// not hold that many.
status_t readCount(const Parcel& data, size_t most, size_t* count) {
    int32_t value = 0;
    if (const status_t status = data.readInt32(&value); status != kOk) {
        return status;
    }
    if (value < 0 || static_cast<size_t>(value) > most) {
        return kBadValue;
    }
    // Callers size a vector by this count, so a peer's number must be backed by bytes that are
    // really there. With 20 bytes left, 20 / 8 = 2: a count of 2 passes and 3 is kNotEnoughData.
    // `*count` is written only on success.
    if (static_cast<size_t>(value) > data.dataAvailable() / kMinStringItemBytes) {
        return kNotEnoughData;
    }
    *count = static_cast<size_t>(value);
    return kOk;
}

status_t writeToken(Parcel* data) {
    return data->writeInterfaceToken(serviceManagerToken());
}

// Least significant byte first, whatever the host's own order: 0x01020304 is stored as 04 03 02
// 01.
void storeWord(uint8_t* out, uint32_t value) {
    for (size_t i = 0; i < sizeof(value); ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The inverse of storeWord. Each byte is widened to uint32_t before the shift, so that a top byte
// of 0x80 or more is not shifted into the sign of an int.
uint32_t loadWord(const uint8_t* in) {
    uint32_t value = 0;
    for (size_t i = 0; i < sizeof(value); ++i) {
        value |= uint32_t{in[i]} << (8 * i);
    }
    return value;
}

// Bytes (a ticket, a key) as int32 items, four bytes each.
template <size_t size>
status_t writeWords(const std::array<uint8_t, size>& bytes, Parcel* data) {
    // The loop loads four bytes at a time: with a size of 6, the step at i = 4 would read bytes 4
    // to 7, past the end.
    static_assert(size % 4 == 0);
    for (size_t i = 0; i < size; i += 4) {
        data->writeUint32(loadWord(&bytes[i]));
    }
    return data->errorState();
}

// storeWord undoes the loadWord of writeWords, so the bytes come back in their order on any host.
// A failure midway leaves the earlier words already stored, so the array counts only with kOk.
template <size_t size>
status_t readWords(const Parcel& data, std::array<uint8_t, size>* bytes) {
    for (size_t i = 0; i < size; i += 4) {
        uint32_t word = 0;
        if (const status_t status = data.readUint32(&word); status != kOk) {
            return status;
        }
        storeWord(&(*bytes)[i], word);
    }
    return kOk;
}

}  // namespace

// What one name takes in a parcel: the length word, then the units with their terminator, padded
// to 4 bytes. Four characters make (4 + 1) * 2 = 10 bytes, padded to 12, so 16 in all; an empty
// name takes 4 + 4 = 8, the same as kMinStringItemBytes.
size_t listedNameBytes(const String16& name) {
    const size_t unitBytes = (name.size() + 1) * sizeof(char16_t);
    return sizeof(int32_t) + ((unitBytes + 3) & ~size_t{3});
}

status_t write(const TokenQuery&, Parcel*) {
    return kOk;
}

status_t read(const Parcel& data, TokenQuery*) {
    // There is no token to check here, so the descriptor count is tested directly instead of
    // through readHead.
    return data.descriptorCount() > 0 ? kBadValue : kOk;
}

status_t write(const TokenReply& reply, Parcel* data) {
    return data->writeString16(reply.token);
}

status_t read(const Parcel& data, TokenReply* reply) {
    return readEnd(data, data.readString16(&reply->token));
}

status_t write(const FindRequest& request, Parcel* data) {
    writeToken(data);
    return data->writeString16(request.name);
}

status_t read(const Parcel& data, FindRequest* request) {
    const status_t status = readHead(data, 0);
    return status == kOk ? data.readString16(&request->name) : status;
}

status_t write(const FindReply& reply, Parcel* data) {
    // A miss is this one word, 0, and nothing more. After a 1 the fields follow in the order that
    // readFound expects.
    data->writeInt32(reply.found ? 1 : 0);
    if (reply.found) {
        data->writeUint64(reply.process);
        data->writeUint64(reply.handle);
        writeWords(reply.ticket, data);
        data->writeInt32(reply.server.pid);
        // Large ids keep their bits through the signed item: 4294967294 travels as -2, and the
        // cast in readFound turns it back.
        data->writeInt32(static_cast<int32_t>(reply.server.uid));
        data->writeInt32(static_cast<int32_t>(reply.server.gid));
    }
    return data->errorState();
}

namespace {

// Reads one entry and leaves the cursor after it, without asking for the end of the data, so that
// a single reply and a batch can share it. The reply is cleared first, so nothing of an earlier
// result survives a miss.
status_t readFound(const Parcel& data, FindReply* reply) {
    *reply = FindReply{};
    int32_t found = 0;
    status_t status = data.readInt32(&found);
    if (status == kOk && found != 0 && found != 1) {
        status = kBadValue;
    }
    // A miss is a success: kOk with `found` false, and no further fields to read.
    if (status != kOk || found == 0) {
        return status;
    }
    reply->found = true;
    status = data.readUint64(&reply->process);
    if (status == kOk) {
        status = data.readUint64(&reply->handle);
    }
    if (status == kOk) {
        status = readWords(data, &reply->ticket);
    }
    int32_t words[3] = {};
    // After a failure no further word is read and the rest stay 0. The reply may then have `found`
    // set with only part of its fields, so callers must go by the status.
    for (int32_t& word : words) {
        if (status == kOk) {
            status = data.readInt32(&word);
        }
    }
    reply->server =
        ServingProcess{words[0], static_cast<uid_t>(words[1]), static_cast<gid_t>(words[2])};
    return status;
}

}  // namespace

status_t read(const Parcel& data, FindReply* reply) {
    return readEnd(data, readFound(data, reply));
}

status_t write(const FindManyRequest& request, Parcel* data) {
    // Checked before the token is written, so a refused request leaves the parcel untouched. The
    // reader holds a peer to the same bounds.
    if (request.names.empty() || request.names.size() > kMaxNamesPerFind) {
        return kBadValue;
    }
    writeToken(data);
    data->writeInt32(static_cast<int32_t>(request.names.size()));
    for (const String16& name : request.names) {
        data->writeString16(name);
    }
    return data->errorState();
}

status_t read(const Parcel& data, FindManyRequest* request) {
    size_t count = 0;
    status_t status = readHead(data, 0);
    if (status == kOk) {
        status = readCount(data, kMaxNamesPerFind, &count);
    }
    // readCount lets 0 through, as an empty list is valid in a ListReply; a batch must name at
    // least one.
    if (status == kOk && count == 0) {
        status = kBadValue;
    }
    // On failure this empties the list, dropping names from an earlier use, and the loop below
    // does not run.
    request->names.assign(status == kOk ? count : 0, String16());
    for (size_t i = 0; i < request->names.size() && status == kOk; ++i) {
        status = data.readString16(&request->names[i]);
    }
    return status;
}

status_t write(const FindManyReply& reply, Parcel* data) {
    // No count goes ahead of the entries: the reader goes on until the data ends. A miss still
    // takes its own word, so the entries after it keep their positions.
    for (const FindReply& found : reply.found) {
        write(found, data);
    }
    return data->errorState();
}

status_t read(const Parcel& data, FindManyReply* reply) {
    reply->found.clear();
    while (data.dataAvailable() > 0) {
        // Tested before each entry is read, since a miss costs a peer only four bytes and the data
        // alone would allow a very long list. The number of names asked for is not known here: an
        // empty or short reply is kOk, and comparing the counts is left to the caller.
        if (reply->found.size() == kMaxNamesPerFind) {
            return kBadValue;
        }
        FindReply found;
        if (const status_t status = readFound(data, &found); status != kOk) {
            return status;
        }
        reply->found.push_back(std::move(found));
    }
    return kOk;
}

status_t write(const ConnectRequest& request, Parcel* data) {
    writeToken(data);
    return data->writeUint64(request.process);
}

status_t read(const Parcel& data, ConnectRequest* request) {
    const status_t status = readHead(data, 0);
    return status == kOk ? data.readUint64(&request->process) : status;
}

// Taken by value because the descriptor moves into the parcel, which owns it from then on.
status_t write(ConnectReply reply, Parcel* data) {
    return writeReference(std::move(reply.connection), data);
}

status_t read(const Parcel& data, ConnectReply* reply) {
    return readConnectionReply(data, &reply->connection);
}

status_t write(const ListRequest& request, Parcel* data) {
    writeToken(data);
    // An absent `after` travels as a null string, which stays distinct from an empty name.
    return request.after ? data->writeString16(*request.after) : data->writeNullString16();
}

status_t read(const Parcel& data, ListRequest* request) {
    request->after.reset();
    status_t status = readHead(data, 0);
    // A request that ends right after the token is accepted and reads the same as one with a null
    // string.
    if (status == kOk && data.dataAvailable() > 0) {
        status = data.readNullableString16(&request->after);
    }
    return status;
}

status_t write(const ListReply& reply, Parcel* data) {
    // A page is bounded by kListPageBytes, so its count fits.
    data->writeInt32(static_cast<int32_t>(reply.names.size()));
    for (const String16& name : reply.names) {
        data->writeString16(name);
    }
    return data->writeInt32(reply.more ? 1 : 0);
}

status_t read(const Parcel& data, ListReply* reply) {
    size_t count = 0;
    // kMaxStrings is only the ceiling for any parcel; the bytes that remain set the tighter bound
    // inside readCount.
    status_t status = readCount(data, kMaxStrings, &count);
    reply->names.assign(status == kOk ? count : 0, String16());
    for (size_t i = 0; i < reply->names.size() && status == kOk; ++i) {
        status = data.readString16(&reply->names[i]);
    }
    int32_t more = 0;
    if (status == kOk) {
        status = data.readInt32(&more);
    }
    if (status == kOk && more != 0 && more != 1) {
        status = kBadValue;
    }
    // Set on every path, so that a failed read or a value other than 1 leaves it false rather than
    // as it was.
    reply->more = more == 1;
    return readEnd(data, status);
}

status_t write(RegisterRequest request, Parcel* data) {
    writeToken(data);
    data->writeString16(request.name);
    data->writeInt32(static_cast<int32_t>(request.tag));
    // Without a channel no item is written at all, unlike the null item of writeReference, because
    // the reader takes any further data as a channel. errorState() then reports a failure of the
    // writes above.
    return request.channel ? ParcelTransport::writeConnection(*data, std::move(request.channel))
                           : data->errorState();
}

status_t read(const Parcel& data, RegisterRequest* request) {
    request->channel.reset();
    int32_t tag = 0;
    // The one request that may bring a descriptor, and at most one.
    status_t status = readHead(data, 1);
    if (status == kOk) {
        status = data.readString16(&request->name);
    }
    if (status == kOk) {
        status = data.readInt32(&tag);
        request->tag = static_cast<uint32_t>(tag);
    }
    // A channel item, and nothing else, follows the tag exactly when the request carries a
    // descriptor.
    if (status == kOk && (data.dataAvailable() > 0 || data.descriptorCount() > 0)) {
        // Either sign alone leads here, so a descriptor without its item is refused instead of
        // being ignored.
        status = ParcelTransport::readConnection(data, &request->channel);
        if (status == kOk && data.dataAvailable() > 0) {
            status = kBadValue;
        }
    }
    return status;
}

status_t write(const RegisterReply& reply, Parcel* data) {
    data->writeUint64(reply.process);
    writeWords(reply.channelKey, data);
    return data->writeUint64(reply.clockMs);
}

status_t read(const Parcel& data, RegisterReply* reply) {
    status_t status = data.readUint64(&reply->process);
    if (status == kOk) {
        status = readWords(data, &reply->channelKey);
    }
    if (status == kOk) {
        status = data.readUint64(&reply->clockMs);
    }
    return readEnd(data, status);
}

// Four words at fixed offsets, 0, 4, 8 and 12, without a parcel around them; the read below must
// use the same offsets.
ConnectionOfferBytes write(const ConnectionOffer& offer) {
    ConnectionOfferBytes bytes{};
    storeWord(&bytes[0], static_cast<uint32_t>(offer.pid));
    storeWord(&bytes[4], offer.uid);
    storeWord(&bytes[8], offer.gid);
    storeWord(&bytes[12], offer.tag);
    return bytes;
}

status_t read(std::span<const uint8_t> payload, ConnectionOffer* offer) {
    // loadWord checks no bounds, so the size has to be settled before the first load; the last one
    // reads bytes 12 to 15.
    if (payload.size() != transport::kConnectionOfferBytes) {
        return kBadValue;
    }
    offer->pid = static_cast<int32_t>(loadWord(&payload[0]));
    offer->uid = loadWord(&payload[4]);
    offer->gid = loadWord(&payload[8]);
    offer->tag = loadWord(&payload[12]);
    return kOk;
}

status_t write(const WatchChannelRequest&, Parcel* data) {
    return writeToken(data);
}

status_t read(const Parcel& data, WatchChannelRequest*) {
    return readHead(data, 0);
}

status_t write(WatchChannelReply reply, Parcel* data) {
    return writeReference(std::move(reply.channel), data);
}

status_t read(const Parcel& data, WatchChannelReply* reply) {
    return readConnectionReply(data, &reply->channel);
}

status_t write(const WatchRequest& request, Parcel* data) {
    writeToken(data);
    data->writeString16(request.name);
    return data->writeUint32(request.tag);
}

status_t read(const Parcel& data, WatchRequest* request) {
    status_t status = readHead(data, 0);
    if (status == kOk) {
        status = data.readString16(&request->name);
    }
    return status == kOk ? data.readUint32(&request->tag) : status;
}

status_t write(const WatchReply&, Parcel*) {
    return kOk;
}

// The reply has no fields: its arrival is the whole answer, and any byte in it is kBadValue.
status_t read(const Parcel& data, WatchReply*) {
    return readEnd(data, kOk);
}

status_t write(const CancelWatchRequest& request, Parcel* data) {
    writeToken(data);
    return data->writeUint32(request.tag);
}

status_t read(const Parcel& data, CancelWatchRequest* request) {
    const status_t status = readHead(data, 0);
    return status == kOk ? data.readUint32(&request->tag) : status;
}

status_t write(const CancelWatchReply&, Parcel*) {
    return kOk;
}

status_t read(const Parcel& data, CancelWatchReply*) {
    return readEnd(data, kOk);
}

// Builds a whole one-way transaction frame in place. The tag of the watch travels as the header's
// code, and the change is the payload's one word.
WatchEventFrame write(const WatchEvent& event) {
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
    header.code = event.tag;
    header.flags = kInvokeOneWay;
    header.payloadSize = kWatchEventFrameBytes - sizeof(header);
    WatchEventFrame frame{};
    // The header is copied as it lies in memory, in the host's byte order, while the payload word
    // goes through storeWord.
    std::memcpy(frame.data(), &header, sizeof(header));
    storeWord(&frame[sizeof(header)], static_cast<uint32_t>(event.change));
    return frame;
}

status_t read(const transport::Frame& frame, WatchEvent* event) {
    const transport::FrameHeader& header = frame.header;
    // Only the exact shape that write produces is accepted. The payload size must be tested before
    // loadWord reads four bytes from it.
    if (header.kind != static_cast<uint16_t>(transport::FrameKind::kTransaction) ||
        header.flags != kInvokeOneWay || !frame.descriptors.empty() ||
        frame.payload.size() != kWatchEventFrameBytes - sizeof(header)) {
        return kProtocolError;
    }
    const uint32_t change = loadWord(frame.payload.data());
    // Tested as a number before the cast, so that no value outside the enumeration's range reaches
    // a caller. The range runs from kRegistered to kEnded: an enumerator added outside it would be
    // refused here.
    if (change < static_cast<uint32_t>(NameChange::kRegistered) ||
        change > static_cast<uint32_t>(NameChange::kEnded)) {
        return kProtocolError;
    }
    // The event is filled only once every check has passed, so it is unchanged after
    // kProtocolError.
    event->tag = header.code;
    event->change = static_cast<NameChange>(change);
    return kOk;
}

}  // namespace velorin::protocol

#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/TARGET/seed-NAME.

The seeds are committed; this shows how they were made and remakes them after a format change.
Inputs that the fuzzer found are kept beside them under their content hashes.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

MAGIC = 0x564C
TRANSACTION, REPLY, OFFER, ENDED = 1, 2, 3, 4
ONE_WAY = 1
TOKEN_QUERY = 0x5F4E5446
FIND, LIST, REGISTER, FIND_MANY = 1, 2, 3, 4
MANAGER_TOKEN = "velorin.IServiceManager"


def frame(kind, code=0, flags=0, status=0, payload=b"", descriptors=0, size=None):
    size = len(payload) if size is None else size
    return struct.pack("<HHIIiII", MAGIC, kind, code, flags, status, size, descriptors) + payload


def i32(value):
    return struct.pack("<i", value)


def string(text):
    units = text.encode("utf-16-le")
    item = i32(len(units) // 2) + units + b"\0\0"
    return item + b"\0" * (-len(item) % 4)


def absent():
    return i32(-1)


def connection(index):
    return i32(2) + i32(index)


def null_object():
    return i32(1) + i32(0)


def request(*items):
    return string(MANAGER_TOKEN) + b"".join(items)


def transaction(code, payload=b"", **fields):
    return frame(TRANSACTION, code=code, payload=payload, **fields)


def register(name, tag=0, kinds=0, descriptors=1):
    """A registration whose channel is of the harness's kind `kinds` (3 bits per descriptor)."""
    return transaction(REGISTER, request(string(name), i32(tag), connection(0)), status=kinds,
                       descriptors=descriptors)


def join(name, tag):
    """A registration on the channel that the connection brought last."""
    return transaction(REGISTER, request(string(name), i32(tag)))


def find_many(*names, count=None):
    count = len(names) if count is None else count
    return transaction(FIND_MANY, request(i32(count), *(string(name) for name in names)))


# pid, uid, gid, tag
OFFER_PAYLOAD = struct.pack("<iIII", 42, 1000, 1000, 7)


FRAME_DECODER = {
    "empty": b"",
    "transaction": transaction(7),
    "transaction-payload": transaction(FIND, request(string("echo"))),
    "reply": frame(REPLY, code=FIND, payload=null_object()),
    "offer": frame(OFFER, payload=OFFER_PAYLOAD, descriptors=1),
    "offer-wrong-size": frame(OFFER, payload=b"\0" * 8, descriptors=1),
    "offer-no-descriptor": frame(OFFER, payload=OFFER_PAYLOAD),
    "registration-ended": frame(ENDED, code=7),
    "registration-ended-with-payload": frame(ENDED, code=7, payload=i32(0)),
    "back-to-back": transaction(1, i32(5)) + frame(REPLY, code=1) + transaction(2, i32(6)),
    "descriptors": transaction(3, request(string("a"), connection(0), connection(1)),
                               descriptors=2),
    "descriptors-over-limit": transaction(3, descriptors=65),
    "bad-magic": b"\x4c\x55" + transaction(1)[2:],
    "unknown-kind": frame(9),
    "payload-over-limit": frame(TRANSACTION, size=(8 << 20) + 1),
    "short-header": transaction(1)[:10],
    "short-payload": transaction(1, b"\1" * 16)[:-5],
    "good-then-bad": transaction(1, i32(1)) + b"\0" * 24,
}

# First byte: descriptors (2 bits) | operations << 2; then the operations; then the data.
# Operations: 0 readInt32, 1 readInt32(), 2 readString16, 3 readNullableString16,
# 4 readConnection, 5 readStrongBinder, 6 enforceInterfaceToken (token by argument),
# 7 setDataPosition (argument * 3; 31 is past the end).
def parcel(descriptors, operations, data):
    return bytes([descriptors | len(operations) << 2]) + bytes(operations) + data


def op(code, argument=0):
    return code | argument << 3


PARCEL = {
    "empty": b"",
    "print-only": parcel(0, [], b"Parcel!\x00\x01\x02\xff" * 5),
    "print-descriptors": parcel(3, [], b"abc"),
    "ints": parcel(0, [op(0), op(1), op(0), op(1)], i32(7) + i32(-1) + b"\x01\x02"),
    "string": parcel(0, [op(2), op(0)], string("hello") + i32(3)),
    "string-empty": parcel(0, [op(2)], string("")),
    "string-non-ascii": parcel(0, [op(2)], string("h\u00e9\u20ac\U0001F600")),
    "string-absent": parcel(0, [op(2), op(3), op(3)], absent() + absent()),
    "string-bad-terminator": parcel(0, [op(2)], i32(1) + b"a\0b\0"),
    "string-bad-padding": parcel(0, [op(2)], i32(0) + b"\0\0\1\0"),
    "string-huge-length": parcel(0, [op(2), op(3)], i32(0x7FFFFFFF) + b"\0" * 8),
    "string-negative-length": parcel(0, [op(3)], i32(-2) + b"\0" * 8),
    "token-match": parcel(0, [op(6, 1), op(2)], request(string("x"))),
    "token-mismatch": parcel(0, [op(6, 2), op(6, 0), op(6, 1)], request()),
    "connection": parcel(1, [op(4), op(7, 0), op(4)], connection(0)),
    "connection-bad-index": parcel(2, [op(4), op(4)], connection(5) + connection(-1)),
    "object-null": parcel(0, [op(5), op(5)], null_object() + i32(1) + i32(3)),
    "object-connection": parcel(2, [op(5), op(5), op(5)], connection(1) + connection(0) +
                                connection(1)),
    "positions": parcel(0, [op(7, 1), op(0), op(7, 31), op(0), op(7, 2), op(2)],
                        string("abcdef") + i32(9)),
}

MANAGER = {
    "empty": b"",
    "token-query": transaction(TOKEN_QUERY),
    "find-unknown": transaction(FIND, request(string("echo"))),
    "find-bad-token": transaction(FIND, string("velorin.other") + string("echo")),
    "find-no-name": transaction(FIND, request()),
    "find-one-way": transaction(FIND, request(string("echo")), flags=ONE_WAY),
    "list-absent": transaction(LIST, request(absent())),
    "list-after": transaction(LIST, request(string("a"))),
    "list-token-only": transaction(LIST, request()),
    "register-find-list": register("fuzz.a") + transaction(FIND, request(string("fuzz.a"))) +
    transaction(LIST, request(absent())),
    "register-replace": register("fuzz.a") + register("fuzz.a") +
    transaction(FIND, request(string("fuzz.a"))),
    "register-ended-channel": register("fuzz.b", kinds=1) +
    transaction(FIND, request(string("fuzz.b"))),
    "register-chatty-channel": register("fuzz.c", kinds=2) +
    transaction(LIST, request(absent())),
    "register-unconnected": register("fuzz.d", kinds=3),
    "register-datagram": register("fuzz.e", kinds=4),
    "register-file": register("fuzz.f", kinds=5),
    "register-no-descriptor": transaction(REGISTER,
                                          request(string("fuzz.g"), i32(0), connection(0))),
    "register-two-descriptors": register("fuzz.h", descriptors=2),
    "register-bad-name": register("") + register("bad\nname") + register("x" * 256),
    "register-null-object": transaction(REGISTER,
                                        request(string("fuzz.i"), i32(0), null_object()),
                                        descriptors=1),
    "register-no-tag": transaction(REGISTER, request(string("fuzz.n"), connection(0)),
                                   descriptors=1),
    "join-without-channel": join("fuzz.o", 1) + register("fuzz.o", 2) + join("fuzz.p", 3),
    "join-shared-channel": register("fuzz.k", 1) + join("fuzz.l", 2) +
    find_many("fuzz.l", "fuzz.k", "missing", "fuzz.l") + register("fuzz.k", 3) +
    join("fuzz.l", 4) + find_many("fuzz.k", "fuzz.l"),
    "join-after-new-channel": register("fuzz.q", 1) + register("fuzz.r", 2, kinds=1) +
    join("fuzz.s", 3) + find_many("fuzz.q", "fuzz.r", "fuzz.s"),
    "join-after-refused-channel": register("fuzz.t", 1) + register("bad\nname", 2) +
    join("fuzz.u", 3) + find_many("fuzz.t", "fuzz.u"),
    "find-many-bad-counts": find_many(count=0) + find_many("a", count=-1) +
    find_many(*["a"] * 33) + find_many("a", "b", count=3),
    "finds-many": register("fuzz.j") + transaction(FIND, request(string("fuzz.j"))) * 70,
    "unknown-code": transaction(99, request()),
    "reply-frame": frame(REPLY, code=FIND),
    "offer-frame": frame(OFFER, payload=OFFER_PAYLOAD, descriptors=1),
    "ended-frame": frame(ENDED, code=1),
    "too-large": frame(TRANSACTION, code=FIND, size=(8 << 20) + 1),
    "over-request-limit": frame(TRANSACTION, code=FIND, size=64 << 10) + request(),
    "bad-magic": b"\0\0" + transaction(FIND)[2:],
    "partial-frame": transaction(FIND, request(string("echo")))[:30],
}

# The words after CODE, each ended by a zero byte.
def words(*items):
    return b"\0".join(item.encode() if isinstance(item, str) else item for item in items)


CALL_ARGUMENTS = {
    "empty": b"",
    "empty-word": words("", ""),
    "i32": words("i32", "7", "i32", "-2147483649", "i32", " +12x"),
    "s16": words("s16", "hello", "s16", ""),
    "s16-utf8": words("s16", "h\u00e9\u20ac\U0001F600"),
    "s16-invalid-utf8": words("s16", b"\xff\xfe\xc3(\xed\xa0\x80"),
    "null": words("null", "null"),
    "intent": words("intent", "action=view", "data=x", "type=t", "launchFlags=12",
                    "component=c"),
    "intent-then-args": words("intent", "action=view", "i32", "1"),
    "intent-odd-pairs": words("intent", "=", "launchFlags", "action==x", "data=a=b", "other=1"),
    "intent-alone": words("intent"),
    "i32-missing": words("s16", "x", "i32"),
    "s16-missing": words("i32", "1", "s16"),
    "unknown": words("i32", "1", "bogus", "s16", "x"),
    "unknown-newline": words("bad\nword"),
}


def write(target, seeds):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, "seed-" + name), "wb") as out:
            out.write(data)


write("frame_decoder", FRAME_DECODER)
write("parcel", PARCEL)
write("servicemanager_request", MANAGER)
write("call_arguments", CALL_ARGUMENTS)

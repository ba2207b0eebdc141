// The parcel's byte order: 32- and 64-bit values stored and loaded little-endian, whatever the
// host's.
#pragma once

#include <cstdint>

namespace velorin::parcel {

// Goes byte by byte, so `out` needs room for four bytes but no alignment: 0x01020304 is stored as
// 04 03 02 01.
inline void storeUint32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

// Each byte is widened to unsigned first, as a high top byte shifted as an int would reach the
// sign bit.
inline uint32_t loadUint32(const uint8_t* in) {
    return uint32_t{in[0]} | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16) |
           (uint32_t{in[3]} << 24);
}

inline int32_t loadInt32(const uint8_t* in) {
    return static_cast<int32_t>(loadUint32(in));
}

// Low half first keeps all eight bytes little-endian.
inline void storeUint64(uint8_t* out, uint64_t value) {
    storeUint32(out, static_cast<uint32_t>(value));
    storeUint32(out + 4, static_cast<uint32_t>(value >> 32));
}

inline uint64_t loadUint64(const uint8_t* in) {
    return uint64_t{loadUint32(in)} | (uint64_t{loadUint32(in + 4)} << 32);
}

}  // namespace velorin::parcel

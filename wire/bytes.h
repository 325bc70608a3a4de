// A view of bytes owned by someone else: what every rule of the wire reads.
#ifndef KAVREL_WIRE_BYTES_H
#define KAVREL_WIRE_BYTES_H

#include <cstddef>
#include <cstdint>

namespace kavrel::wire {

struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    constexpr ByteView() = default;
    constexpr ByteView(const std::uint8_t* bytes, std::size_t n) : data(n ? bytes : nullptr), size(bytes ? n : 0) {}
    ByteView(const char* bytes, std::size_t n) : ByteView(reinterpret_cast<const std::uint8_t*>(bytes), n) {}

    constexpr bool empty() const { return size == 0; }
    constexpr std::uint8_t operator[](std::size_t i) const { return data[i]; }
    // Byte i, or `missing` past the end.
    constexpr std::uint8_t at(std::size_t i, std::uint8_t missing = 0) const { return i < size ? data[i] : missing; }
    // The first n bytes (all of them when there are fewer).
    constexpr ByteView first(std::size_t n) const { return {data, n < size ? n : size}; }
    // What follows the first n bytes.
    constexpr ByteView from(std::size_t n) const { return n < size ? ByteView(data + n, size - n) : ByteView(); }
};

// Big-endian fields of the descriptor frame.
constexpr std::uint32_t bigEndian(ByteView b, std::size_t offset, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | b.at(offset + std::size_t(i));
    return v;
}
inline std::uint8_t* putBigEndian16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
    return p + 2;
}
inline std::uint8_t* putBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
    return p + 4;
}

}  // namespace kavrel::wire

#endif

// Hex text to bytes and back, on the standard library only: "0A 05 00 30", with "00*56" for
// 56 bytes 00.
#ifndef KAVREL_TESTS_HEX_H
#define KAVREL_TESTS_HEX_H

#include "wire/frames.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testhex {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(const char* text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        const std::size_t star = token.find('*');
        const int value = int(std::strtol(token.substr(0, star).c_str(), nullptr, 16));
        const int times = star == std::string::npos ? 1 : std::atoi(token.c_str() + star + 1);
        out.insert(out.end(), std::size_t(times), std::uint8_t(value));
    }
    return out;
}

inline kavrel::wire::ByteView view(const Bytes& b) { return {b.data(), b.size()}; }
inline std::string hex(const Bytes& b) { return kavrel::wire::hex(view(b)); }


// A reply of `n` bytes: 01, 02, ... and the 16-bit sum of them, low byte first.
inline Bytes sealed(int n) {
    Bytes r;
    for (int i = 0; i < n - 2; ++i) r.push_back(std::uint8_t(i + 1));
    const std::uint32_t sum = kavrel::wire::byteSum(r.data(), r.size());
    r.push_back(std::uint8_t(sum));
    r.push_back(std::uint8_t(sum >> 8));
    return r;
}

}  // namespace testhex

#endif

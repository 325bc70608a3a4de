// The byte encoding shared by the fuzz targets and the seed writer: a target reads its
// input front to back with Input; fuzz/seeds.cpp writes inputs that read back as the
// calls it means with Output. Past the end of an input every read gives 0.
#ifndef KAVREL_FUZZ_INPUT_H
#define KAVREL_FUZZ_INPUT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzhost {

// Address texts worth trying: numbers, signs, the edges of the 32-bit range, and texts
// that are no base-10 number. Any other text is a number read from the input.
inline const char* const addressTexts[] = {
    "0",  "1",  "7",   "8",    "12",         "29",         "57",          "58",   "99",
    "100", "799", "800", "-1", "-8",         "",           "abc",         "12a",  "0x10",
    " 5", "+3", "2147483647", "2147483648", "-2147483648", "2147483640", "65535", "65536",
};
constexpr int addressTextCount = int(sizeof addressTexts / sizeof *addressTexts);

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ >= end_; }
    size_t left() const { return size_t(end_ - p_); }

    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    bool flag() { return byte() & 1; }
    int below(int n) { return n <= 0 ? 0 : byte() % n; }
    int32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return int32_t(v);
    }
    // A selector byte, then: a small number, a negative one, the edges of the counts and
    // of the 32-bit range, or any 32-bit word.
    int32_t number() {
        const uint8_t kind = byte();
        switch (kind % 8) {
        case 0: return word();
        case 1: return INT32_MIN + byte() % 4;
        case 2: return INT32_MAX - byte() % 4;
        case 3: return -int32_t(byte() % 16);
        case 4: return 65530 + byte() % 12;   // around the largest count
        case 5: return 1020 + byte() % 8;     // around the queue limit
        default: return byte() % 130;
        }
    }
    // A length (one byte, two when `max` is above 255), then that many bytes.
    QByteArray bytes(int max) {
        int n = byte();
        if (max > 255) n += 256 * byte();
        QByteArray b;
        const int size = max <= 0 ? 0 : n % (max + 1);
        b.reserve(size);
        for (int i = 0; i < size; ++i) b.append(char(byte()));
        return b;
    }
    QString text() {
        const uint8_t pick = byte();
        if (pick < 224) return QString::fromLatin1(addressTexts[pick % addressTextCount]);
        return QString::number(number());
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Writes what Input reads: each call here matches the Input call of the same name.
class Output {
public:
    Output& byte(int b) {
        data_.push_back(char(uint8_t(b)));
        return *this;
    }
    Output& flag(bool on) { return byte(on ? 1 : 0); }
    Output& word(int32_t v) {
        for (int i = 0; i < 4; ++i) byte(int(uint32_t(v) >> (8 * i)));
        return *this;
    }
    Output& number(int32_t v) { return byte(0).word(v); }
    Output& bytes(const QByteArray& b, int max) {
        byte(b.size() % 256);
        if (max > 255) byte(b.size() / 256);
        for (char c : b) byte(c);
        return *this;
    }
    // One of addressTexts, or the number as text.
    Output& text(const char* t) {
        for (int i = 0; i < addressTextCount; ++i)
            if (std::string(addressTexts[i]) == t) return byte(i);
        return byte(224).number(int32_t(std::stol(t)));
    }
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

}  // namespace fuzzhost

#endif

/*
 * Converts between a tag's stored bytes and numbers or text, and checks whether a type and count
 * go together. Numeric readers fetch through byteAt, which bounds each access, and build words and
 * double words on top of it; the writers mirror them through appendWord and appendDoubleWord. A
 * writer checks its whole input before it touches the output, so a refusal leaves the output as it
 * was and puts the reason in the string. The readers do not call checkTag themselves and report no
 * errors.
 */
#include "values.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavrel::capi {

namespace {

// The sign test comes before the cast, since a negative index would turn into a huge std::size_t.
std::uint8_t byteAt(const std::uint8_t* bytes, std::size_t size, std::int64_t index) {
    return index >= 0 && std::size_t(index) < size ? bytes[index] : 0;
}

std::uint32_t wordAt(const std::uint8_t* bytes, std::size_t size, std::int64_t index) {
    return std::uint32_t(byteAt(bytes, size, 2 * index)) | (std::uint32_t(byteAt(bytes, size, 2 * index + 1)) << 8);
}

// The index is widened before it is doubled, so a large one cannot overflow 32 bits. Bytes A0 86
// 01 00 give words 0x86A0 and 0x0001: 100000 with the low half first, 0x86A00001 with highFirst.
std::uint32_t doubleWordAt(Type t, const std::uint8_t* bytes, std::size_t size, std::int32_t index) {
    const std::uint32_t first = wordAt(bytes, size, 2 * std::int64_t(index));
    const std::uint32_t second = wordAt(bytes, size, 2 * std::int64_t(index) + 1);
    return t.highFirst ? (first << 16) | second : first | (second << 16);
}

void appendWord(std::vector<std::uint8_t>* out, std::uint32_t w) {
    out->push_back(std::uint8_t(w & 0xFF));
    out->push_back(std::uint8_t((w >> 8) & 0xFF));
}

// Word order swaps the two words but not the bytes within them: 100000 (0x000186A0) becomes A0 86
// 01 00, or 01 00 A0 86 with highFirst.
void appendDoubleWord(Type t, std::vector<std::uint8_t>* out, std::uint32_t v) {
    appendWord(out, t.highFirst ? v >> 16 : v & 0xFFFF);
    appendWord(out, t.highFirst ? v & 0xFFFF : v >> 16);
}

// Doubles from this one up round to infinity as floats: FLT_MAX plus half its last step.
const double floatOverflow = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);

// Meant for integer kinds only, as putInteger ensures: the bounds of f32 do not fit the
// std::int64_t casts.
std::string rangeText(Kind kind) {
    if (kind == Kind::bit) return "0 or 1";
    if (kind == Kind::hex) return "0x0000 to 0xFFFF";
    const Range r = rangeOf(kind);
    return std::to_string(std::int64_t(r.low)) + " to " + std::to_string(std::int64_t(r.high));
}

}  // namespace

// The table follows the order of Kind and must change with it. A number outside the enum gives "?"
// instead of reading past the table.
const char* kindName(Kind kind) {
    static const char* const names[kindCount] = {"bit", "u16", "i16", "u32", "i32", "f32", "hex", "ascii"};
    const int k = int(kind);
    return k >= 0 && k < kindCount ? names[k] : "?";
}

bool hasWordOrder(Kind kind) { return kind == Kind::u32 || kind == Kind::i32 || kind == Kind::f32; }
bool isInteger(Kind kind) { return kind != Kind::f32 && kind != Kind::ascii; }
int wordsPerElement(Kind kind) { return hasWordOrder(kind) ? 2 : 1; }

// Doubles hold all these integer bounds exactly, so comparisons against them lose nothing. The f32
// bound is the first magnitude that is refused, not the largest accepted.
Range rangeOf(Kind kind) {
    switch (kind) {
    case Kind::bit: return {0, 1};
    case Kind::u16:
    case Kind::hex: return {0, 65535};
    case Kind::i16: return {-32768, 32767};
    case Kind::u32: return {0, 4294967295.0};
    case Kind::i32: return {-2147483648.0, 2147483647.0};
    case Kind::f32: return {-floatOverflow, floatOverflow};
    case Kind::ascii: break;
    }
    return {};
}

// Writes the reason only when it returns false. The count's range is tested before divisibility,
// because 0 would pass the remainder test; a u32 tag with count 3 fails there, as 3 % 2 is 1.
bool checkTag(Type type, bool bitArea, std::int32_t count, std::string* why) {
    if (bitArea != (type.kind == Kind::bit)) {
        *why = bitArea ? std::string("a bit area takes only the type bit, not ") + kindName(type.kind)
                       : "the type bit is for the bit areas 0 and 1 only";
        return false;
    }
    if (type.highFirst && !hasWordOrder(type.kind)) {
        *why = "a word order is for u32, i32 and f32 only";
        return false;
    }
    if (count < 1 || count > maxCount) {
        *why = "count " + std::to_string(count) + " is outside 1 to " + std::to_string(maxCount);
        return false;
    }
    const int w = wordsPerElement(type.kind);
    if (count % w != 0) {
        *why = "count " + std::to_string(count) + " is not a whole number of " + kindName(type.kind) + " values (" +
               std::to_string(w) + " words each)";
        return false;
    }
    return true;
}

// The division drops an odd trailing word: a u32 count of 3 gives 1. Such a count is for checkTag
// to refuse.
std::int32_t elementCount(Type type, std::int32_t count) {
    if (count < 1 || count > maxCount) return 0;
    return type.kind == Kind::ascii ? 1 : count / wordsPerElement(type.kind);
}

std::int32_t byteCount(Type type, std::int32_t count) {
    if (count < 1 || count > maxCount) return 0;
    return type.kind == Kind::bit ? count : 2 * count;
}

std::int64_t integerAt(Type t, const std::uint8_t* bytes, std::size_t size, std::int32_t i) {
    switch (t.kind) {
    case Kind::bit: return byteAt(bytes, size, i) == 1 ? 1 : 0;
    case Kind::u16:
    case Kind::hex: return wordAt(bytes, size, i);
    // Narrowing to 16 bits first lets the sign come from bit 15: bytes FE FF make 0xFFFE, which
    // reads as -2.
    case Kind::i16: return std::int16_t(std::uint16_t(wordAt(bytes, size, i)));
    case Kind::u32: return doubleWordAt(t, bytes, size, i);
    case Kind::i32: return std::int32_t(doubleWordAt(t, bytes, size, i));
    case Kind::f32:
    case Kind::ascii: break;
    }
    return 0;
}

float floatAt(Type t, const std::uint8_t* bytes, std::size_t size, std::int32_t i) {
    const std::uint32_t bits = doubleWordAt(t, bytes, size, i);
    float f;
    // Copying the bits keeps the exact pattern, NaN included; a numeric cast would convert the
    // value instead.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::string asciiText(const std::uint8_t* bytes, std::size_t size, std::int32_t count) {
    std::string text;
    if (count < 1 || count > maxCount) return text;
    // Stops at the shorter of the buffer and the tag, so missing bytes end the text. The result
    // can be longer than the input, as each replaced byte becomes three.
    const std::size_t end = std::min(size, std::size_t(2) * std::size_t(count));
    for (std::size_t i = 0; i < end; ++i) {
        const std::uint8_t c = bytes[i];
        if (c == 0) break;  // the padding of a shorter text
        if (c >= 0x20 && c <= 0x7E)
            text += char(c);
        else
            text += "\xEF\xBF\xBD";  // U+FFFD
    }
    return text;
}

bool putInteger(Type t, std::int64_t v, std::vector<std::uint8_t>* out, std::string* why) {
    if (!isInteger(t.kind)) {
        *why = std::string(kindName(t.kind)) + " takes no whole number";
        return false;
    }
    const Range r = rangeOf(t.kind);
    // Very large values may round when turned into a double, but they stay far outside these
    // bounds, so the verdict holds.
    if (double(v) < r.low || double(v) > r.high) {
        *why = std::to_string(v) + " does not fit " + kindName(t.kind) + (t.highFirst ? ":hi-lo" : "") + " (" +
               rangeText(t.kind) + ")";
        return false;
    }
    switch (t.kind) {
    case Kind::bit: out->push_back(std::uint8_t(v)); break;
    case Kind::u16:
    case Kind::i16:
    // The mask keeps the two's complement low half: -2 as i16 becomes 0xFFFE, stored as FE FF.
    case Kind::hex: appendWord(out, std::uint32_t(v) & 0xFFFF); break;
    default: appendDoubleWord(t, out, std::uint32_t(v)); break;
    }
    return true;
}

bool putFloat(Type t, double v, std::vector<std::uint8_t>* out, std::string* why) {
    if (t.kind != Kind::f32) {
        *why = std::string(kindName(t.kind)) + " takes no floating-point number";
        return false;
    }
    // Infinity and NaN skip this test and are encoded as they are. Finite values between FLT_MAX
    // and the limit pass and round down to FLT_MAX; the limit itself would round to infinity,
    // hence >=.
    if (std::isfinite(v) && std::fabs(v) >= floatOverflow) {
        *why = std::to_string(v) + " lies outside the range of f32";
        return false;
    }
    const float f = float(v);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    appendDoubleWord(t, out, bits);
    return true;
}

bool putAscii(std::int32_t count, const char* text, std::size_t length, std::vector<std::uint8_t>* out,
              std::string* why) {
    if (count < 1 || count > maxCount) {
        *why = "the tag holds no value (count " + std::to_string(count) + ")";
        return false;
    }
    // A zero byte is refused here as well, so a stored text cannot be cut short when asciiText
    // reads it back.
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = std::uint8_t(text[i]);
        if (c < 0x20 || c > 0x7E) {
            *why = "byte " + std::to_string(i + 1) + " is not printable ASCII (a text takes U+0020 to U+007E)";
            return false;
        }
    }
    const std::size_t room = std::size_t(2) * std::size_t(count);
    if (length > room) {
        *why = "a text of " + std::to_string(length) + " characters does not fit the tag's " + std::to_string(room) +
               " (two a word)";
        return false;
    }
    // Replaces the content of out, unlike putInteger and putFloat, which append. "ABC" with count
    // 2 gives 41 42 43 00; a text that fills the room has no zero after it.
    out->assign(text, text + length);
    out->resize(room, 0);
    return true;
}

}  // namespace kavrel::capi

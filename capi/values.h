// The data types of a tag in standard C++, for the C interface: a tag's bytes (one a bit, two
// a word with the low byte first, as the driver keeps them) read as numbers and text, and
// numbers and text turned into those bytes. The rules are the host library's
// (host/values/include/kavrel_values.h), which tests/capi compares this against:
//   - u32, i32 and f32 take two words; by default the first word holds the low half, with
//     `highFirst` the high half;
//   - a bit reads 1 for a byte of exactly 1 and 0 for any other;
//   - an ascii tag is one text of two characters a word, ending at the first byte 0; a byte that
//     is no printable ASCII character reads as U+FFFD; a text to write is printable ASCII only
//     and is padded with bytes 0 to the tag's size;
//   - missing bytes read as 0.
// Nothing here throws or allocates beyond the tag's size; every function is pure.
#ifndef KAVREL_CAPI_VALUES_H
#define KAVREL_CAPI_VALUES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::capi {

// The numbers of the C interface's KAVREL_TYPE_* constants.
enum class Kind : std::int32_t { bit = 0, u16, i16, u32, i32, f32, hex, ascii };
constexpr int kindCount = 8;

struct Type {
    Kind kind = Kind::u16;
    bool highFirst = false;  // u32, i32 and f32: the first word holds the high half
};

// The largest count of a tag: the most bits or words one request carries.
constexpr std::int32_t maxCount = 65535;

const char* kindName(Kind kind);
bool hasWordOrder(Kind kind);
bool isInteger(Kind kind);  // bit, u16, i16, u32, i32, hex
int wordsPerElement(Kind kind);

// The range of an integer type; f32: the largest finite magnitude as both bounds' size.
struct Range {
    double low = 0, high = 0;
};
Range rangeOf(Kind kind);

// Whether a type fits a tag of an area kind and a count; false with the reason.
bool checkTag(Type type, bool bitArea, std::int32_t count, std::string* why);
// Values a tag holds (1 for ascii) and the bytes it takes; 0 for a count outside 1 to maxCount.
std::int32_t elementCount(Type type, std::int32_t count);
std::int32_t byteCount(Type type, std::int32_t count);

// Element `index` of the bytes: integer types as a number, f32 as its single-precision value.
std::int64_t integerAt(Type type, const std::uint8_t* bytes, std::size_t size, std::int32_t index);
float floatAt(Type type, const std::uint8_t* bytes, std::size_t size, std::int32_t index);
// The text of an ascii tag of `count` words, in UTF-8.
std::string asciiText(const std::uint8_t* bytes, std::size_t size, std::int32_t count);

// One element appended to `out`; false with the reason ("70000 does not fit u16 (0 to 65535)").
bool putInteger(Type type, std::int64_t value, std::vector<std::uint8_t>* out, std::string* why);
bool putFloat(Type type, double value, std::vector<std::uint8_t>* out, std::string* why);
// The bytes of an ascii tag of `count` words holding `text` (`length` bytes).
bool putAscii(std::int32_t count, const char* text, std::size_t length, std::vector<std::uint8_t>* out,
              std::string* why);

}  // namespace kavrel::capi

#endif

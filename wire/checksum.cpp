#include "checksum.h"

#if defined(__SSE2__) && (defined(__x86_64__) || defined(_M_X64))
#include <emmintrin.h>
#endif

namespace kavrel::wire {

std::uint32_t byteSum(const std::uint8_t* bytes, std::size_t length) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
#if defined(__SSE2__) && (defined(__x86_64__) || defined(_M_X64))
    // Sixteen bytes at a time: the sum of absolute differences against zero adds each half
    // of the sixteen into one 64-bit lane.
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    for (; i + 16 <= length; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(chunk, zero));
    }
    // Eight more in the low half (a 62-byte reply leaves fourteen).
    if (i + 8 <= length) {
        const __m128i chunk = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(chunk, zero));
        i += 8;
    }
    sum = std::uint64_t(_mm_cvtsi128_si64(lanes)) + std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
#endif
    for (; i < length; ++i) sum += bytes[i];
    return std::uint32_t(sum);
}

}  // namespace kavrel::wire

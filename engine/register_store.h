// The local register store: the fixed image of eighteen areas (one controller) and the cell
// table of the addressed model (cells keyed by station, area and address), with the
// operations the exchange, the queues and the host's reads and writes share. Every operation
// takes the store's own lock, so the host may read and write values from any thread while
// the exchange runs on another.
#ifndef KAVREL_ENGINE_REGISTER_STORE_H
#define KAVREL_ENGINE_REGISTER_STORE_H

#include "engine/records.h"

#include <array>
#include <climits>
#include "engine/spin_lock.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace kavrel::engine {

// The fixed image: two bit areas of 100 bytes (800 bits), sixteen word areas of 200 bytes
// (100 words), one after another in area order.
constexpr int bitAreaBytes = bitAreaBits / 8;
constexpr int wordAreaBytes = 2 * wordAreaWords;
constexpr int fixedImageBytes = 2 * bitAreaBytes + 16 * wordAreaBytes;

// One area of the fixed image, or none (bytes null) for a number outside 0 to 17.
struct AreaRef {
    std::uint8_t* bytes = nullptr;
    std::int32_t size = 0;
    bool bits = false;
    explicit operator bool() const { return bytes != nullptr; }
};

// The cells of the addressed model in pages of 64 neighbouring addresses of one station and
// area, so that the 29 words of a reply are one or two lookups. A cell holds two bytes: a
// word, or the eight bits that start at its address; a new cell holds zeros.
class CellTable {
public:
    // The cell, created when missing.
    std::uint8_t* cell(std::int32_t station, std::int32_t area, std::int32_t address);
    // The cells of `count` neighbouring addresses from `first` (first + count - 1 a 32-bit
    // address), created when missing: `f(bytes, n)` for each run of n cells that lie together,
    // `bytes` their 2 x n bytes.
    template <typename F>
    void run(std::int32_t station, std::int32_t area, std::int32_t first, std::int64_t count, F f);
    // The cell's two bytes when it exists, else null; creates nothing.
    const std::uint8_t* find(std::int32_t station, std::int32_t area, std::int32_t address) const;
    std::size_t cellCount() const { return cells_; }
    std::size_t pageCount() const { return pages_.size(); }

private:
    std::int32_t page(std::int32_t station, std::int32_t area, std::int32_t address);
    static constexpr int pageBits = 6;
    static constexpr int pageCells = 1 << pageBits;
    struct Key {
        std::int32_t station, area, page;
        bool operator==(const Key& k) const { return station == k.station && area == k.area && page == k.page; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::uint64_t h = std::uint64_t(std::uint32_t(k.page)) * 0x9E3779B97F4A7C15ull;
            h ^= (std::uint64_t(std::uint32_t(k.station)) << 32 | std::uint32_t(k.area)) * 0xC2B2AE3D27D4EB4Full;
            return std::size_t(h ^ (h >> 29));
        }
    };
    struct Page {
        std::uint8_t bytes[pageCells][2] = {};
        std::uint64_t present = 0;
    };
    std::unordered_map<Key, std::uint32_t, KeyHash> index_;
    std::vector<Page> pages_;
    std::size_t cells_ = 0;
    // The page found last: a run of neighbouring cells asks for it again.
    Key lastKey_{0, 0, 0};
    std::int32_t lastPage_ = -1;
};

template <typename F>
void CellTable::run(std::int32_t station, std::int32_t area, std::int32_t first, std::int64_t count, F f) {
    std::int64_t address = first;
    const std::int64_t end = address + count;
    while (address < end) {
        Page& p = pages_[std::size_t(page(station, area, std::int32_t(address)))];
        const int slot = int(address & (pageCells - 1));
        const int n = int(std::min<std::int64_t>(pageCells - slot, end - address));
        const std::uint64_t mask = (n == pageCells ? ~std::uint64_t(0) : ((std::uint64_t(1) << n) - 1)) << slot;
        cells_ += std::size_t(__builtin_popcountll(mask & ~p.present));
        p.present |= mask;
        f(p.bytes[slot], n);
        address += n;
    }
}

class RegisterStore {
public:
    // `image`: where the fixed image lives (fixedImageBytes, zeroed by the owner); null: the
    // store keeps its own.
    explicit RegisterStore(std::uint8_t* image = nullptr);

    // A write's values into the model that `addressed` selects. Items whose value bytes are
    // missing, or that lie outside a fixed area (negative addresses included), are skipped;
    // no cell is made for a negative bit address.
    void storeVar(bool addressed, const Var& var);
    // The payload of a good reply to a request of `station`, `area` and `address`: in the fixed
    // model to the start of its area (whole words in a word area, nothing past the area), in
    // the addressed model one cell per word, or per eight bits from the request's address on.
    void storeReply(bool addressed, std::int32_t station, std::int32_t area, std::int32_t address, wire::ByteView payload);
    // The bytes that `count` bits (one byte each) or words (two bytes each) of `area` read
    // into: none for a fixed-model area outside 0 to 17.
    static std::size_t readSize(bool addressed, std::int32_t area, std::int32_t count);
    // `count` bits (1 or 0) or words from `start` into `out`, readSize() bytes. Fixed model: a
    // bit or word outside its area reads 0. Addressed model: the cells are created.
    void read(bool addressed, std::int32_t area, std::int64_t start, std::int32_t station, std::int32_t count,
              std::uint8_t* out);
    // The area's first 58 bytes as the fixed image holds them (block writes carry them, in
    // either model); false for an area outside 0 to 17.
    bool copySlice(std::int32_t area, std::uint8_t* slice);

    std::size_t cellCount() const;
    // The cell's two bytes, or false when it does not exist (nothing is created).
    bool findCell(std::int32_t station, std::int32_t area, std::int32_t address, std::uint8_t bytes[2]) const;
    const std::uint8_t* fixedImage() const { return image_; }

private:
    AreaRef fixedArea(std::int32_t area);

    mutable SpinLock lock_;
    std::array<std::uint8_t, fixedImageBytes> own_{};
    std::uint8_t* image_;
    CellTable cells_;
};

// True when the value fits a 32-bit address.
inline bool fitsAddress(std::int64_t n) { return n >= INT32_MIN && n <= INT32_MAX; }
// 8 x (n / 8), the division truncating toward zero: the cell of a bit.
inline std::int64_t bitCellKey(std::int64_t n) { return n / 8 * 8; }

}  // namespace kavrel::engine

#endif

#include "engine/register_store.h"

#include <algorithm>
#include <cstring>

namespace kavrel::engine {

namespace {

// The copies into and out of the image and the cell pages, a few dozen bytes each, go through
// the C library's memcpy. Where the compiler knows the size of the object copied into, it
// writes them inline as `rep movs`, whose start-up alone costs more than such a copy.
void* libraryCopy(void* to, const void* from, std::size_t n) { return std::memcpy(to, from, n); }
void* (*const volatile copyBytes)(void*, const void*, std::size_t) = libraryCopy;

}  // namespace

std::int32_t CellTable::page(std::int32_t station, std::int32_t area, std::int32_t address) {
    // The page of an address by floor division: negative addresses have pages of their own.
    const Key key{station, area, address >> pageBits};
    if (lastPage_ >= 0 && key == lastKey_) return lastPage_;
    auto found = index_.find(key);
    if (found == index_.end()) {
        found = index_.emplace(key, std::uint32_t(pages_.size())).first;
        pages_.emplace_back();
    }
    lastKey_ = key;
    lastPage_ = std::int32_t(found->second);
    return lastPage_;
}

std::uint8_t* CellTable::cell(std::int32_t station, std::int32_t area, std::int32_t address) {
    Page& p = pages_[std::size_t(page(station, area, address))];
    const int slot = address & (pageCells - 1);
    const std::uint64_t bit = std::uint64_t(1) << slot;
    if (!(p.present & bit)) {
        p.present |= bit;
        ++cells_;
    }
    return p.bytes[slot];
}

const std::uint8_t* CellTable::find(std::int32_t station, std::int32_t area, std::int32_t address) const {
    const auto found = index_.find(Key{station, area, address >> pageBits});
    if (found == index_.end()) return nullptr;
    const Page& p = pages_[found->second];
    const int slot = address & (pageCells - 1);
    return (p.present >> slot) & 1 ? p.bytes[slot] : nullptr;
}

bool RegisterStore::findCell(std::int32_t station, std::int32_t area, std::int32_t address, std::uint8_t bytes[2]) const {
    std::lock_guard<SpinLock> l(lock_);
    const std::uint8_t* c = cells_.find(station, area, address);
    if (!c) return false;
    bytes[0] = c[0];
    bytes[1] = c[1];
    return true;
}

RegisterStore::RegisterStore(std::uint8_t* image) : image_(image ? image : own_.data()) {}

AreaRef RegisterStore::fixedArea(std::int32_t area) {
    AreaRef ref;
    if (!isFixedArea(area)) return ref;
    if (isBitArea(area)) {
        ref.bytes = image_ + area * bitAreaBytes;
        ref.size = bitAreaBytes;
        ref.bits = true;
    } else {
        ref.bytes = image_ + 2 * bitAreaBytes + (area - 2) * wordAreaBytes;
        ref.size = wordAreaBytes;
    }
    return ref;
}

std::size_t RegisterStore::cellCount() const {
    std::lock_guard<SpinLock> l(lock_);
    return cells_.cellCount();
}

bool RegisterStore::copySlice(std::int32_t area, std::uint8_t* slice) {
    std::lock_guard<SpinLock> l(lock_);
    const AreaRef ref = fixedArea(area);
    if (!ref) return false;
    copyBytes(slice, ref.bytes, blockSliceBytes);
    return true;
}

namespace {

// Of `count` cells from `first`, those whose address is a 32-bit number.
std::int64_t cellsFrom(std::int64_t first, std::int64_t count) {
    return std::max<std::int64_t>(0, std::min<std::int64_t>(count, std::int64_t(INT32_MAX) - first + 1));
}

void setBit(std::uint8_t& byte, std::int64_t n, bool on) {
    const std::uint8_t mask = std::uint8_t(1u << (n % 8));
    byte = on ? std::uint8_t(byte | mask) : std::uint8_t(byte & ~mask);
}

}  // namespace

void RegisterStore::storeVar(bool addressed, const Var& var) {
    if (var.count <= 0 || var.data.empty()) return;
    const std::uint8_t* data = var.data.data();
    const std::size_t size = var.data.size();
    std::lock_guard<SpinLock> l(lock_);
    if (addressed) {
        if (isBitArea(var.area)) {
            // No cell is created for an item without a value byte, nor for a negative bit address.
            const std::int64_t items = std::min<std::int64_t>(var.count, std::int64_t(size));
            for (std::int64_t i = 0; i < items; ++i) {
                const std::int64_t n = std::int64_t(var.address) + i;
                if (n < 0) continue;
                if (!fitsAddress(n)) break;
                std::uint8_t* c = cells_.cell(var.station, var.area, std::int32_t(bitCellKey(n)));
                setBit(c[0], n, data[i] == 1);
            }
        } else {
            const std::int64_t words = std::min<std::int64_t>(var.count, std::int64_t(size / 2));
            cells_.run(var.station, var.area, var.address, cellsFrom(var.address, words), [&](std::uint8_t* c, int n) {
                copyBytes(c, data, 2 * std::size_t(n));
                data += 2 * n;
            });
        }
        return;
    }
    const AreaRef area = fixedArea(var.area);
    if (!area) return;
    if (area.bits) {
        const std::int64_t items = std::min<std::int64_t>(var.count, std::int64_t(size));
        const std::int64_t areaBits = std::int64_t(area.size) * 8;
        for (std::int64_t i = 0; i < items; ++i) {
            const std::int64_t n = std::int64_t(var.address) + i;
            if (n < 0 || n >= areaBits) continue;
            setBit(area.bytes[n / 8], n, data[i] == 1);
        }
        return;
    }
    // A word is stored whole or not at all: an odd last byte is left out.
    const std::int64_t words = std::min<std::int64_t>(var.count, std::int64_t(size / 2));
    const std::int64_t areaWords = area.size / 2;
    for (std::int64_t k = 0; k < words; ++k) {
        const std::int64_t w = std::int64_t(var.address) + k;
        if (w < 0 || w >= areaWords) continue;
        area.bytes[2 * w] = data[2 * k];
        area.bytes[2 * w + 1] = data[2 * k + 1];
    }
}

void RegisterStore::storeReply(bool addressed, std::int32_t station, std::int32_t area, std::int32_t first,
                               wire::ByteView payload) {
    if (payload.empty()) return;
    std::lock_guard<SpinLock> l(lock_);
    if (addressed) {
        if (isBitArea(area)) {
            for (std::size_t i = 0; i < payload.size; ++i) {
                const std::int64_t address = std::int64_t(first) + 8 * std::int64_t(i);
                if (!fitsAddress(address)) break;
                cells_.cell(station, area, std::int32_t(address))[0] = payload[i];
            }
        } else {
            const std::uint8_t* bytes = payload.data;
            cells_.run(station, area, first, cellsFrom(first, std::int64_t(payload.size / 2)), [&](std::uint8_t* c, int n) {
                copyBytes(c, bytes, 2 * std::size_t(n));
                bytes += 2 * n;
            });
        }
        return;
    }
    const AreaRef ref = fixedArea(area);
    if (!ref) return;
    // A bit area takes every byte; a word area whole words only, an odd last byte left out.
    const std::size_t n = ref.bits ? std::min<std::size_t>(payload.size, std::size_t(ref.size))
                                   : 2 * std::min<std::size_t>(payload.size / 2, std::size_t(ref.size / 2));
    if (n > 0) copyBytes(ref.bytes, payload.data, n);
}

std::size_t RegisterStore::readSize(bool addressed, std::int32_t area, std::int32_t count) {
    if (count <= 0 || (!addressed && !isFixedArea(area))) return 0;
    return isBitArea(area) ? std::size_t(count) : 2 * std::size_t(count);
}

void RegisterStore::read(bool addressed, std::int32_t area, std::int64_t start, std::int32_t station,
                         std::int32_t count, std::uint8_t* out) {
    std::lock_guard<SpinLock> l(lock_);
    if (addressed) {
        // An address past the 32-bit range has no cell and reads as zero.
        if (isBitArea(area)) {
            for (std::int32_t i = 0; i < count; ++i) {
                const std::int64_t n = start + i;
                out[i] = fitsAddress(n)
                             ? std::uint8_t((cells_.cell(station, area, std::int32_t(bitCellKey(n)))[0] >> (n % 8)) & 1)
                             : 0;
            }
            return;
        }
        const std::int64_t cells = cellsFrom(start, count);
        std::uint8_t* to = out;
        cells_.run(station, area, std::int32_t(start), cells, [&](const std::uint8_t* c, int n) {
            copyBytes(to, c, 2 * std::size_t(n));
            to += 2 * n;
        });
        std::memset(out + 2 * cells, 0, 2 * std::size_t(count - cells));
        return;
    }
    const AreaRef ref = fixedArea(area);
    if (!ref) return;
    if (ref.bits) {
        for (std::int32_t i = 0; i < count; ++i) {
            const std::int64_t n = start + i;
            out[i] = n < std::int64_t(ref.size) * 8 ? std::uint8_t((ref.bytes[n / 8] >> (n % 8)) & 1) : 0;
        }
        return;
    }
    // The words inside the area as they are, zeros past its end.
    const std::int64_t words = std::int64_t(ref.size / 2);
    const std::int64_t inside = std::max<std::int64_t>(0, std::min<std::int64_t>(count, words - start));
    if (inside > 0) copyBytes(out, ref.bytes + 2 * start, 2 * std::size_t(inside));
    std::memset(out + 2 * inside, 0, 2 * std::size_t(count - inside));
}

}  // namespace kavrel::engine

#include "image/register_store.h"


#include <algorithm>

namespace kavrel {

AreaRef fixedArea(RegisterImage& image, qint32 area) {
    AreaRef ref;
    if (quint32(area) >= quint32(areaCount)) return ref;
    if (area < RegisterImage::BitAreas) {
        ref.bytes = image.bitAreas[area];
        ref.size = RegisterImage::BitAreaBytes;
        ref.bits = true;
    } else {
        ref.bytes = image.wordAreas[area - RegisterImage::BitAreas];
        ref.size = RegisterImage::WordAreaBytes;
    }
    return ref;
}

namespace {

// Fixed model copies of a variable's values into one area.
void copyBitsToArea(qint64 address, AreaRef area, const QByteArray& data, qint64 count) {
    const qint64 items = std::min<qint64>(count, data.size());
    const qint64 areaBits = qint64(area.size) * 8;
    for (qint64 i = 0; i < items; ++i) {
        const qint64 n = address + i;
        if (n < 0 || n >= areaBits) continue;
        const quint8 mask = quint8(1u << (n % 8));
        if (quint8(data[int(i)]) == 1)
            area.bytes[n / 8] |= mask;
        else
            area.bytes[n / 8] &= quint8(~mask);
    }
}

void copyWordsToArea(qint64 address, AreaRef area, const QByteArray& data, qint64 count) {
    // A word is stored whole or not at all: an odd last byte is left out.
    const qint64 words = std::min<qint64>(count, data.size() / 2);
    const qint64 areaWords = area.size / 2;
    for (qint64 k = 0; k < words; ++k) {
        const qint64 w = address + k;
        if (w < 0 || w >= areaWords) continue;
        area.bytes[2 * w] = quint8(data[int(2 * k)]);
        area.bytes[2 * w + 1] = quint8(data[int(2 * k + 1)]);
    }
}

}  // namespace

qint32 findOrAddCell(Driver& d, qint32 station, qint32 area, qint32 address) {
    const CellKey key{station, area, address};
    auto it = d.extra.cellIndex.find(key);
    if (it != d.extra.cellIndex.end()) return it->second;
    RegisterCell cell;
    cell.station = station;
    cell.area = area;
    cell.address = address;
    cell.bytes = QByteArray(4, '\0');
    QList<RegisterCell>& table = d.link.cellTable;
    table.append(cell);
    const qint32 index = table.size() - 1;
    d.extra.cellIndex.emplace(key, index);
    return index;
}

namespace {

void storeAddressedWords(Driver& d, const PlcVar& var) {
    const qint64 words = std::min<qint64>(var.count, var.data.size() / 2);
    const char* bytes = var.data.constData();
    qint32 index = -2;
    for (qint64 i = 0; i < words; ++i) {
        const qint64 address = qint64(var.address) + i;
        if (!fitsAddress(address)) break;
        index = findOrAddCell(d, var.station, var.area, qint32(address), index + 1);
        QByteArray& cell = d.link.cellTable[index].bytes;
        cell.resize(2);
        char* stored = cell.data();
        stored[0] = bytes[2 * i];
        stored[1] = bytes[2 * i + 1];
    }
}

void storeAddressedBits(Driver& d, const PlcVar& var) {
    // No cell is created for an item without a value byte, nor for a negative bit address.
    const qint64 items = std::min<qint64>(var.count, var.data.size());
    for (qint64 i = 0; i < items; ++i) {
        const qint64 n = qint64(var.address) + i;
        if (n < 0) continue;
        if (!fitsAddress(n)) break;
        const qint32 index = findOrAddCell(d, var.station, var.area, qint32(bitCellKey(n)));
        QByteArray& cell = d.link.cellTable[index].bytes;
        if (cell.isEmpty()) continue;
        const quint8 mask = quint8(1u << (n % 8));
        quint8 b = quint8(cell[0]);
        b = quint8(var.data[int(i)]) == 1 ? quint8(b | mask) : quint8(b & ~mask);
        cell.resize(1);
        cell[0] = char(b);
    }
}

}  // namespace

void storeVar(Driver& d, const PlcVar& var) {
    if (var.count <= 0 || var.data.isEmpty()) return;
    ImageGuard lock(d.extra.imageLock);
    if (addressedModel(d)) {
        if (isBitArea(var.area))
            storeAddressedBits(d, var);
        else
            storeAddressedWords(d, var);
        return;
    }
    const AreaRef area = fixedArea(d.link.registerImage, var.area);
    if (!area) return;
    if (area.bits)
        copyBitsToArea(var.address, area, var.data, var.count);
    else
        copyWordsToArea(var.address, area, var.data, var.count);
}

}  // namespace kavrel

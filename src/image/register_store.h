// The local register store: the fixed image of eighteen areas and the cell table of the
// addressed model, with the operations every other subsystem shares.
#ifndef KAVREL_IMAGE_REGISTER_STORE_H
#define KAVREL_IMAGE_REGISTER_STORE_H

#include "core/driver.h"

#include <climits>

namespace kavrel {

// One area of the fixed image, or none (bytes null) for a number outside 0 to 17.
struct AreaRef {
    quint8* bytes = nullptr;
    qint32 size = 0;
    bool bits = false;
    explicit operator bool() const { return bytes != nullptr; }
};
AreaRef fixedArea(RegisterImage& image, qint32 area);

// Writes a variable's values into the model that ComInfo::addressedMode selects. Items
// whose value bytes are missing, or that lie outside a fixed area (negative addresses
// included), are skipped. Takes the image lock.
void storeVar(Driver& d, const PlcVar& var);

// Index of the cell (station, area, address) in cellTable, appended with four zero bytes
// when it does not exist. Constant time: the index kept beside the driver maps keys to
// positions. The caller holds the image lock.
qint32 findOrAddCell(Driver& d, qint32 station, qint32 area, qint32 address);

// The same, trying `guess` (the index of the cell next to the one found last) before the
// index: the cells of neighbouring addresses were mostly made one after another. Inline, as
// a reply stores up to 58 cells in a row.
inline qint32 findOrAddCell(Driver& d, qint32 station, qint32 area, qint32 address, qint32 guess) {
    const QList<RegisterCell>& table = d.link.cellTable;
    if (guess >= 0 && guess < table.size()) {
        const RegisterCell& cell = table.at(guess);
        // Keys are unique in the table: a match is the cell.
        if (cell.address == address && cell.area == area && cell.station == station) return guess;
    }
    return findOrAddCell(d, station, area, address);
}

// 8 x (n / 8), the division truncating toward zero: the key of a bit cell.
inline qint64 bitCellKey(qint64 n) { return n / 8 * 8; }

// True when the value fits a 32-bit address.
inline bool fitsAddress(qint64 n) { return n >= INT32_MIN && n <= INT32_MAX; }

inline bool addressedModel(const Driver& d) {
    return d.link.comInfo && d.link.comInfo->addressedMode != modelFixed;
}

}  // namespace kavrel

#endif

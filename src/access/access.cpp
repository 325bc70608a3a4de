#include "access/access.h"

#include "core/boundary.h"
#include "image/register_store.h"
#include "lists/lists.h"


#include <cstring>

namespace kavrel {

namespace {

// Fixed model: a bit or a word outside its area reads as zero.
void readFixed(const AreaRef& area, qint64 start, qint32 count, char* out) {
    if (area.bits) {
        for (qint32 i = 0; i < count; ++i) {
            const qint64 n = start + i;
            out[i] = n < qint64(area.size) * 8 ? char((area.bytes[n / 8] >> (n % 8)) & 1) : 0;
        }
        return;
    }
    for (qint32 i = 0; i < count; ++i) {
        const qint64 w = start + i;
        const bool inside = w < area.size / 2;
        out[2 * i] = inside ? char(area.bytes[2 * w]) : 0;
        out[2 * i + 1] = inside ? char(area.bytes[2 * w + 1]) : 0;
    }
}

// Addressed model: every lookup goes through the cell index and creates a missing cell.
// An address past the 32-bit range has no cell and reads as zero.
// The next cell is guessed before the index is asked: the one found last for the other bits
// of its byte, the one after it otherwise.
void readAddressed(Driver& d, qint32 area, qint64 start, qint32 station, qint32 count, char* out) {
    const QList<RegisterCell>& table = d.link.cellTable;
    qint32 index = -2;
    if (isBitArea(area)) {
        for (qint32 i = 0; i < count; ++i) {
            const qint64 n = start + i;
            out[i] = 0;
            if (!fitsAddress(n)) continue;
            const bool sameByte = i > 0 && n % 8 != 0;
            index = findOrAddCell(d, station, area, qint32(bitCellKey(n)), sameByte ? index : index + 1);
            const QByteArray& b = table.at(index).bytes;
            if (!b.isEmpty()) out[i] = char((quint8(b.at(0)) >> (n % 8)) & 1);
        }
        return;
    }
    for (qint32 i = 0; i < count; ++i) {
        const qint64 w = start + i;
        out[2 * i] = out[2 * i + 1] = 0;
        if (!fitsAddress(w)) continue;
        index = findOrAddCell(d, station, area, qint32(w), index + 1);
        const QByteArray& b = table.at(index).bytes;
        if (b.size() >= 2) {
            const char* bytes = b.constData();
            out[2 * i] = bytes[0];
            out[2 * i + 1] = bytes[1];
        }
    }
}

}  // namespace

qint32 getRegisterData(Driver& d, qint32 area, const QString& addressText, qint32 station,
                       QByteArray& out, qint32 count) {
    // The caller's buffer is reused: it is resized and then every byte of it written.
    const ComInfo* info = d.link.comInfo;
    if (!info || count > maxCount) {
        out.clear();
        return 0;
    }
    const qint32 start = addressFromText(addressText);
    if (start < 0) {
        out.clear();
        if (count > 0) out.fill('\0', 2 * count);
        return 0;
    }
    if (count <= 0) {
        out.clear();
        return 1;
    }
    const bool addressed = info->addressedMode != 0;
    ImageGuard lock(d.extra.imageLock);
    if (addressed) {
        out.resize(isBitArea(area) ? count : 2 * count);
        readAddressed(d, area, start, station, count, out.data());
        return 1;
    }
    const AreaRef ref = fixedArea(d.link.registerImage, area);
    if (!ref) {
        out.clear();
        return 1;
    }
    out.resize(ref.bits ? count : 2 * count);
    readFixed(ref, start, count, out.data());
    return 1;
}

qint32 setRegisterData(Driver& d, const QString& label, qint32 area, const QString& addressText,
                       qint32 station, const QByteArray& values, qint32 count, qint32 varId,
                       qint32 groupId) {
    const ComInfo* info = d.link.comInfo;
    if (!info || count > maxCount) return 0;
    const qint32 start = addressFromText(addressText);
    if (start < 0) return 0;

    PlcVar v;
    v.varId = varId;
    v.groupId = groupId;
    v.accessKind = accessWrite;
    v.hostTagA = info->frameFormat;
    v.devKind = info->replyCheckKind;
    v.label = label;
    v.addressText = addressText;
    v.area = area;
    v.station = info->addressedMode != 0 ? station : info->defaultStation;

    if (info->writeMode != writeModeQueued) {
        v.address = start;
        v.count = count;
        v.data = values;
        storeVar(d, v);
        return 1;
    }

    if (count <= 0) return 0;
    qint32 queued = 0;
    if (area == 1) {  // one request per bit
        v.count = 1;
        for (qint32 i = 0; i < count; ++i) {
            if (!fitsAddress(qint64(start) + i)) break;
            v.address = start + i;
            v.data = QByteArray(1, i < values.size() ? values[i] : '\0');
            queued = addListWriteVar(d, v, appendChecked);
        }
        return queued;
    }
    if (!isWritableArea(area)) return 0;
    const qint64 w = info->maxRequestWords;
    if (w < 1) return 0;  // no chunk can be cut
    qint64 n = count / w;
    const qint64 r = count % w;
    if (r != 0) ++n;
    for (qint64 k = 0; k < n; ++k) {
        const qint64 address = start + k * w;
        if (!fitsAddress(address)) break;
        const qint64 words = k == n - 1 && r != 0 ? r : w;
        // Value bytes past the end of values are sent as 0.
        const qint64 from = 2 * k * w;
        const qint64 have = qBound<qint64>(0, values.size() - from, 2 * words);
        v.address = qint32(address);
        v.count = qint32(words);
        v.data = QByteArray(int(2 * words), '\0');
        if (have > 0) std::memcpy(v.data.data(), values.constData() + from, size_t(have));
        queued = addListWriteVar(d, v, appendChecked);
    }
    return queued;
}

}  // namespace kavrel

using kavrel::theDriver;

extern "C" {

qint32 GetRegisterData(void*, qint32 area, QString* addressText, qint32 station, QByteArray* out,
                       qint32 count) {
    if (!out) return 0;
    return kavrel::guarded<qint32>(0, [&] {
        return kavrel::getRegisterData(theDriver(), area, addressText ? *addressText : QString(),
                                       station, *out, count);
    });
}

qint32 SetRegisterData(QString* label, qint32 area, QString* addressText, qint32 station,
                       QByteArray* values, qint32 count, qint32 varId, qint32 groupId) {
    // No values is not an empty list of values: it would write zeros the host never gave.
    if (!values) return 0;
    return kavrel::guarded<qint32>(0, [&] {
        return kavrel::setRegisterData(theDriver(), label ? *label : QString(), area,
                                       addressText ? *addressText : QString(), station,
                                       *values, count, varId, groupId);
    });
}

}  // extern "C"

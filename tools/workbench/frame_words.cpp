#include "frame_words.h"

#include <QtCore/QStringList>

namespace kwb {

namespace {

// Sizes of the two formats.
constexpr int blockReadLength = 6;
constexpr int blockWriteLength = 64;
constexpr int descriptorHeaderLength = 21;  // length byte and descriptor fields
constexpr int descriptorMinLength = 22;     // with the checksum byte
constexpr int replyDataOffset = 4;
constexpr int replyDataLength = kavrel::blockSliceBytes;
// Values shown in one line before the rest is cut.
constexpr int shownValues = 8;

quint8 at(const QByteArray& b, int i) { return quint8(b.at(i)); }

int byteSum(const QByteArray& b, int from, int to) {
    int sum = 0;
    for (int i = from; i < to; ++i) sum += at(b, i);
    return sum;
}

// The 16-bit sum of bytes 0..n-3 against the last two bytes, low byte first.
bool wideChecksumGood(const QByteArray& b) {
    const int n = b.size();
    const int sum = byteSum(b, 0, n - 2) & 0xFFFF;
    return at(b, n - 2) == (sum & 0xFF) && at(b, n - 1) == (sum >> 8);
}

quint32 bigEndian(const QByteArray& b, int offset, int width) {
    quint32 v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | at(b, offset + i);
    return v;
}

QString operationName(int operation) {
    return operation == kavrel::accessRead    ? QStringLiteral("read")
           : operation == kavrel::accessWrite ? QStringLiteral("write")
                                              : QStringLiteral("access kind %1").arg(operation);
}

// The values of `count` elements from element `first` of data laid out as an area from
// element `base` on (bit areas: bit n in bit n mod 8 of byte n / 8; word areas: two bytes a
// word, low byte first). Elements the data does not hold are left out.
QString valuesText(const QByteArray& data, bool bits, qint64 base, qint64 first, int count) {
    QStringList out;
    const qint64 held = bits ? qint64(data.size()) * 8 : data.size() / 2;
    int shown = 0;
    for (qint64 n = first - base; n < first - base + count && n >= 0 && n < held; ++n) {
        if (shown == shownValues) {
            out << QStringLiteral("…");
            break;
        }
        if (bits)
            out << QString::number((at(data, int(n / 8)) >> (n % 8)) & 1);
        else
            out << QString::number(at(data, int(2 * n)) | (at(data, int(2 * n + 1)) << 8));
        ++shown;
    }
    return out.join(QLatin1Char(' '));
}

// "words 0-28 of area 12" / "bits 16-479 of station 2 area 0"
QString rangeText(int area, int station, qint64 first, qint64 elements) {
    const bool bits = kavrel::isBitArea(area);
    QString where = station >= 0 ? QStringLiteral("station %1 area %2").arg(station).arg(area)
                                 : QStringLiteral("area %1").arg(area);
    return QStringLiteral("%1 %2-%3 of %4")
        .arg(bits ? QStringLiteral("bits") : QStringLiteral("words"))
        .arg(first)
        .arg(first + elements - 1)
        .arg(where);
}

// The span's values inside data that holds its area from element `base` on.
QString spanValues(const QByteArray& data, const Span& span, qint64 base) {
    if (span.area < 0 || span.count <= 0) return QString();
    const QString values = valuesText(data, kavrel::isBitArea(span.area), base, span.address, span.count);
    if (values.isEmpty()) return QString();
    const QString what = span.count == 1 ? QStringLiteral("%1 %2").arg(kavrel::isBitArea(span.area) ? "bit" : "word").arg(span.address)
                                         : QStringLiteral("%1 %2-%3")
                                               .arg(kavrel::isBitArea(span.area) ? "bits" : "words")
                                               .arg(span.address)
                                               .arg(span.address + span.count - 1);
    return QStringLiteral("%1 = %2").arg(what, values);
}

void finish(FrameWords* w, QStringList parts) {
    if (!w->problem.isEmpty()) parts << w->problem;
    w->text = parts.join(QStringLiteral(", "));
}

FrameWords blockRequest(const QByteArray& f) {
    FrameWords w;
    w.format = kavrel::frameFormatBlock;
    QStringList parts;
    if (f.size() != blockReadLength && f.size() != blockWriteLength) {
        w.problem = QStringLiteral("%1 bytes: a block request has 6 (read) or 64 (write)").arg(f.size());
        if (f.size() < 4) {
            finish(&w, {QStringLiteral("block request")});
            return w;
        }
    }
    if (at(f, 0) != 0x0A || at(f, 1) != 0x05)
        w.problem = QStringLiteral("starts %1, not 0A 05").arg(hexText(f.left(2)));
    w.sequence = at(f, 2);
    bool write = false;
    int area = -1;
    if (blockAreaOfCode(at(f, 3), &area, &write)) {
        w.area = area;
        w.operation = write ? kavrel::accessWrite : kavrel::accessRead;
    } else if (w.problem.isEmpty()) {
        w.problem = QStringLiteral("area code 0x%1 names no area").arg(at(f, 3), 2, 16, QLatin1Char('0'));
    }
    if (f.size() == blockReadLength || f.size() == blockWriteLength) {
        w.checksumGood = wideChecksumGood(f);
        if (!w.checksumGood && w.problem.isEmpty()) w.problem = QStringLiteral("checksum wrong");
        if (w.operation >= 0 && (f.size() == blockWriteLength) != write && w.problem.isEmpty())
            w.problem = QStringLiteral("%1 bytes for a %2").arg(f.size()).arg(operationName(w.operation));
    }
    parts << QStringLiteral("block %1").arg(w.operation >= 0 ? operationName(w.operation) : QStringLiteral("request"));
    if (w.area >= 0) parts << QStringLiteral("area %1").arg(w.area);
    parts << QStringLiteral("seq %1").arg(w.sequence);
    finish(&w, parts);
    return w;
}

FrameWords descriptorRequest(const QByteArray& f) {
    FrameWords w;
    w.format = kavrel::frameFormatDescriptor;
    if (f.size() < descriptorMinLength) {
        w.problem = QStringLiteral("%1 bytes: a descriptor request has at least 22").arg(f.size());
        finish(&w, {QStringLiteral("descriptor request")});
        return w;
    }
    w.varId = at(f, 1);
    w.operation = at(f, 2);
    w.station = at(f, 4);
    w.area = int(bigEndian(f, 5, 2));
    w.address = qint32(bigEndian(f, 7, 4));
    w.count = int(bigEndian(f, 11, 2));
    const int n = f.size();
    w.checksumGood = at(f, n - 1) == (byteSum(f, 0, n - 1) & 0xFF);
    if (at(f, 0) != n)
        w.problem = QStringLiteral("length byte %1 for %2 bytes").arg(at(f, 0)).arg(n);
    else if (!w.checksumGood)
        w.problem = QStringLiteral("checksum wrong");

    QStringList parts;
    parts << QStringLiteral("descriptor %1").arg(operationName(w.operation))
          << QStringLiteral("station %1 area %2 address %3 count %4").arg(w.station).arg(w.area).arg(w.address).arg(w.count)
          << QStringLiteral("varId %1").arg(w.varId);
    const QByteArray data = f.mid(descriptorHeaderLength, n - descriptorMinLength);
    if (!data.isEmpty()) {
        // A write carries one byte a bit or two a word, from its address on.
        const bool bits = kavrel::isBitArea(w.area);
        QByteArray packed = data;
        if (bits) {
            packed = QByteArray((data.size() + 7) / 8, '\0');
            for (int i = 0; i < data.size(); ++i)
                if (at(data, i) == 1) packed[i / 8] = char(at(packed, i / 8) | (1 << (i % 8)));
        }
        const int elements = bits ? data.size() : data.size() / 2;
        parts << QStringLiteral("%1 %2").arg(data.size()).arg(data.size() == 1 ? "data byte" : "data bytes");
        const QString values = valuesText(packed, bits, w.address, w.address, elements);
        if (!values.isEmpty()) parts << QStringLiteral("values %1").arg(values);
    }
    finish(&w, parts);
    return w;
}

}  // namespace

bool blockAreaOfCode(int code, int* area, bool* write) {
    *write = false;
    switch (code) {
    case 0x30: *area = 0; return true;
    case 0x40: *area = 1; return true;
    case 0x50: *area = 1; *write = true; return true;
    default: break;
    }
    if (code >= 0x00 && code <= 0x07) { *area = code + 2; return true; }
    if (code >= 0x10 && code <= 0x17) { *area = code - 6; return true; }
    if (code >= 0x20 && code <= 0x27) { *area = code - 0x10 - 6; *write = true; return true; }
    return false;
}

FrameWords describeRequest(const QByteArray& frame, kavrel::FrameFormat format) {
    return format == kavrel::frameFormatBlock ? blockRequest(frame) : descriptorRequest(frame);
}

FrameWords describeReply(const QByteArray& reply, const QByteArray& request, kavrel::FrameFormat format,
                         int expectedLength, const Span& span) {
    FrameWords w;
    w.request = false;
    w.format = format;
    const FrameWords asked = request.isEmpty() ? FrameWords() : describeRequest(request, format);
    w.operation = asked.operation;
    w.area = asked.area;
    w.station = asked.station;
    w.sequence = asked.sequence;
    w.address = asked.address;
    w.count = asked.count;
    w.varId = asked.varId;

    QStringList parts;
    const QString to = asked.operation >= 0 ? QStringLiteral("reply to %1").arg(operationName(asked.operation))
                                            : QStringLiteral("reply");
    if (reply.isEmpty()) {
        w.problem = QStringLiteral("no reply");
        finish(&w, {to});
        return w;
    }
    if (expectedLength > 0 && reply.size() != expectedLength) {
        w.problem = QStringLiteral("%1 bytes, %2 expected").arg(reply.size()).arg(expectedLength);
        finish(&w, {to});
        return w;
    }
    if (reply.size() < replyDataOffset + 2) {
        w.problem = QStringLiteral("%1 bytes, too short for a reply").arg(reply.size());
        finish(&w, {to});
        return w;
    }
    w.checksumGood = wideChecksumGood(reply);
    parts << to;
    if (!w.checksumGood) w.problem = QStringLiteral("checksum wrong");

    // Whether the reply's header is what a controller that echoes puts there.
    if (!request.isEmpty() && request.size() >= 4) {
        bool echoes;
        if (format == kavrel::frameFormatBlock)
            echoes = reply.left(4) == request.left(4);
        else
            echoes = at(reply, 1) == quint8(asked.varId) && at(reply, 2) == quint8(asked.operation) &&
                     at(reply, 3) == quint8(asked.station);
        if (!echoes) parts << QStringLiteral("header %1 does not echo the request").arg(hexText(reply.left(4)));
    }

    const QByteArray data = reply.mid(replyDataOffset, qMin(replyDataLength, reply.size() - replyDataOffset - 2));
    const int area = span.area >= 0 ? span.area : asked.area;
    if (area >= 0 && w.checksumGood) {
        const bool bits = kavrel::isBitArea(area);
        const qint64 elements = bits ? qint64(data.size()) * 8 : data.size() / 2;
        // Block replies carry the start of the area; descriptor replies the request's address on.
        const qint64 base = format == kavrel::frameFormatBlock ? 0 : (asked.address >= 0 ? asked.address : span.address);
        parts << rangeText(area, format == kavrel::frameFormatBlock ? -1 : asked.station, base, elements);
        const QString values = spanValues(data, span, base);
        if (!values.isEmpty()) parts << values;
    }
    finish(&w, parts);
    return w;
}

QString hexText(const QByteArray& bytes, int maxBytes) {
    const int n = maxBytes > 0 ? qMin(maxBytes, bytes.size()) : bytes.size();
    QString out = QString::fromLatin1(bytes.left(n).toHex(' ').toUpper());
    if (n < bytes.size()) out += QStringLiteral(" … (%1 bytes)").arg(bytes.size());
    return out;
}

}  // namespace kwb

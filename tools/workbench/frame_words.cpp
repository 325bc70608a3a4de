/*
 * Turns request and reply bytes into one line of text plus the separate fields behind it.
 * describeRequest() has the wire rules inspect the frame and passes the result to the block or the
 * descriptor helper. describeReply() first describes the request, because a reply is explained by
 * what was asked, then checks length, checksum and echo before it shows values. The helpers
 * collect parts in a list, and finish() joins them with the problem, if there is one, at the end.
 */
#include "frame_words.h"

#include "wire/frames.h"

#include <QtCore/QStringList>

namespace kwb {

namespace {

namespace wire = kavrel::wire;

// Values shown in one line before the rest is cut.
constexpr int shownValues = 8;

// The view is made from the array's own pointer and size, so the array must outlive it and stay
// unchanged meanwhile.
wire::ByteView viewOf(const QByteArray& b) { return {b.constData(), std::size_t(b.size())}; }

// A number that is neither read nor write is shown as it is, so a damaged frame still gets a
// description.
QString operationName(int operation) {
    return operation == kavrel::accessRead    ? QStringLiteral("read")
           : operation == kavrel::accessWrite ? QStringLiteral("write")
                                              : QStringLiteral("access kind %1").arg(operation);
}

// The values of `count` elements from element `first` of data that holds values from element
// `base` on. Elements the data does not hold are left out.
QString valuesText(wire::ByteView data, bool bits, wire::Layout layout, qint64 base, qint64 first, qint64 count) {
    QStringList out;
    for (qint64 n = first; n < first + count; ++n) {
        const std::int32_t value = wire::valueAt(data, bits, layout, n - base);
        // A negative value marks an element the data does not hold and ends the list. As this
        // comes before the length test, the ellipsis appears only if a ninth value really exists:
        // 8 held values are shown without it, 10 give eight and "…".
        if (value < 0) break;
        if (out.size() == shownValues) {
            out << QStringLiteral("…");
            break;
        }
        out << QString::number(value);
    }
    return out.join(QLatin1Char(' '));
}

// The last element is inclusive in the text: address 5 with count 2 reads "words 5-6".
QString elementsText(bool bits, qint64 first, qint64 count) {
    if (count == 1) return QStringLiteral("%1 %2").arg(bits ? "bit" : "word").arg(first);
    return QStringLiteral("%1 %2-%3").arg(bits ? "bits" : "words").arg(first).arg(first + count - 1);
}

// "words 0-28 of area 12" / "bits 16-479 of station 2 area 0"
QString rangeText(const wire::Span& carried, int station) {
    // The station is -1 when the request named none, as with block frames, and is then left out.
    const QString where = station >= 0 ? QStringLiteral("station %1 area %2").arg(station).arg(carried.area)
                                       : QStringLiteral("area %1").arg(carried.area);
    return QStringLiteral("%1 of %2").arg(elementsText(carried.bits, carried.address, carried.count), where);
}

// The tag's values inside a reply's data, which holds its area from `carried.address` on.
QString spanValues(wire::ByteView data, const Span& span, const wire::Span& carried) {
    if (span.area < 0 || span.count <= 0) return QString();
    const QString values = valuesText(data, carried.bits, wire::Layout::area, carried.address, span.address, span.count);
    if (values.isEmpty()) return QString();
    return QStringLiteral("%1 = %2").arg(elementsText(carried.bits, span.address, span.count), values);
}

// Call this last, once problem is set, since later changes do not reach the text. A missing reply
// to a read becomes "reply to read, no reply".
void finish(FrameWords* w, QStringList parts) {
    if (!w->problem.isEmpty()) parts << w->problem;
    w->text = parts.join(QStringLiteral(", "));
}

// "block read, area 0, seq 3"
void blockWords(const wire::Inspection& in, FrameWords* w, QStringList* parts) {
    const wire::Fields& f = in.request.fields;
    if (in.access) {
        w->operation = f.accessKind;
        w->area = f.area;
    }
    if (in.sequence) w->sequence = f.sequence;
    *parts << QStringLiteral("block %1").arg(in.access ? operationName(w->operation) : QStringLiteral("request"));
    if (in.access) *parts << QStringLiteral("area %1").arg(w->area);
    if (in.sequence) *parts << QStringLiteral("seq %1").arg(w->sequence);
}

// "descriptor write, station 3 area 11 address 5 count 2, varId 7, 4 data bytes, values 13330 30806"
void descriptorWords(const wire::Inspection& in, FrameWords* w, QStringList* parts) {
    if (!in.descriptor) {
        *parts << QStringLiteral("descriptor request");
        return;
    }
    const wire::Fields& f = in.request.fields;
    w->varId = f.varId;
    w->operation = f.accessKind;
    w->station = f.station;
    w->area = f.area;
    w->address = f.address;
    w->count = f.count;
    *parts << QStringLiteral("descriptor %1").arg(operationName(w->operation))
           << QStringLiteral("station %1 area %2 address %3 count %4").arg(w->station).arg(w->area).arg(w->address).arg(w->count)
           << QStringLiteral("varId %1").arg(w->varId);
    const wire::ByteView data = in.request.data;
    if (data.empty()) return;
    *parts << QStringLiteral("%1 %2").arg(data.size).arg(data.size == 1 ? "data byte" : "data bytes");
    const bool bits = kavrel::isBitArea(w->area);
    const QString values =
        valuesText(data, bits, wire::Layout::values, 0, 0, wire::valueCount(data, bits, wire::Layout::values));
    if (!values.isEmpty()) *parts << QStringLiteral("values %1").arg(values);
}

}  // namespace

FrameWords describeRequest(const QByteArray& frame, kavrel::FrameFormat format) {
    FrameWords w;
    w.format = format;
    const wire::Inspection in = wire::inspectRequest(wire::formatOf(format), viewOf(frame));
    w.checksumGood = in.sealed;
    if (!in.whole()) w.problem = QString::fromStdString(wire::describe(in.error));
    QStringList parts;
    // The branch follows the format the inspection reports, not the argument.
    if (in.request.format == wire::Format::block)
        blockWords(in, &w, &parts);
    else
        descriptorWords(in, &w, &parts);
    finish(&w, parts);
    return w;
}

// The checks run from coarse to fine. An empty reply or one of the wrong length ends the
// description at once, and a wrong checksum leaves out the range and the values. A header that
// does not echo the request is only mentioned, and the description goes on.
FrameWords describeReply(const QByteArray& reply, const QByteArray& request, kavrel::FrameFormat format,
                         int expectedLength, const Span& span) {
    FrameWords w;
    w.request = false;
    w.format = format;
    // Without a request the default FrameWords supplies -1 for each field, which the lines below
    // treat as unknown.
    const FrameWords asked = request.isEmpty() ? FrameWords() : describeRequest(request, format);
    w.operation = asked.operation;
    w.area = asked.area;
    w.station = asked.station;
    w.sequence = asked.sequence;
    w.address = asked.address;
    w.count = asked.count;
    w.varId = asked.varId;

    const QString to = asked.operation >= 0 ? QStringLiteral("reply to %1").arg(operationName(asked.operation))
                                            : QStringLiteral("reply");
    if (reply.isEmpty()) {
        w.problem = QStringLiteral("no reply");
        finish(&w, {to});
        return w;
    }
    const int expected = expectedLength > 0 ? expectedLength : kavrel::replyLength;
    if (reply.size() != expected) {
        w.problem = QStringLiteral("%1 bytes, %2 expected").arg(reply.size()).arg(expected);
        finish(&w, {to});
        return w;
    }
    const wire::Format f = wire::formatOf(format);
    const wire::ByteView bytes = viewOf(reply);
    QStringList parts{to};
    w.checksumGood = wire::sealedBySum16(bytes);
    if (!w.checksumGood) w.problem = QStringLiteral("checksum wrong");

    if (!request.isEmpty() && !wire::echoes(f, viewOf(request), bytes))
        parts << QStringLiteral("header %1 does not echo the request").arg(hexText(reply.left(wire::replyHeadLength)));

    // What the reply carries: the registers of the request's area (the tag's when the request
    // does not say), from the address the format's reply starts at.
    wire::Fields fields;
    fields.area = span.area >= 0 ? span.area : asked.area;
    // A descriptor request states its address and that one counts. A block request leaves -1, so
    // the address of the caller's span is used.
    fields.address = std::int32_t(asked.address >= 0 ? asked.address : span.address);
    if (fields.area >= 0 && w.checksumGood) {
        const wire::Span carried = wire::rules(f).replySpan(fields);
        parts << rangeText(carried, asked.station);
        const QString values =
            spanValues(wire::replyPayload(bytes, wire::replyDataOffset, wire::replyDataLength), span, carried);
        if (!values.isEmpty()) parts << values;
    }
    finish(&w, parts);
    return w;
}

// With 72 bytes and a limit of 24 this gives 24 bytes followed by " … (72 bytes)". A limit above
// the size shows everything with no such ending.
QString hexText(const QByteArray& bytes, int maxBytes) {
    const int n = maxBytes > 0 ? qMin(maxBytes, bytes.size()) : bytes.size();
    QString out = QString::fromStdString(wire::hex(viewOf(bytes).first(std::size_t(n))));
    if (n < bytes.size()) out += QStringLiteral(" … (%1 bytes)").arg(bytes.size());
    return out;
}

}  // namespace kwb

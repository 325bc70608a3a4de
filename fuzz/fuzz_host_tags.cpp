// Fuzz target: the tag file, as kavrel-poll and the host library read it (parseTags): any
// bytes, one tag a line.
//
// Checks: a file is either refused with "tags.txt:LINE: what is wrong" (or "tags.txt: ..."
// for the file as a whole) or gives at least one tag, each with a label of its own that holds
// no '=' and no control character in at most maxLabelBytes bytes, an area, a station from 0
// to 255, bits or words that lie inside the area, and metadata that holds together (a
// finite scale other than 0, a finite offset, limits in order); a NUL byte is always refused.
#include "kavrel_host.h"
#include "support/fail.h"

#include <QtCore/QSet>

#include <cmath>
#include <cstdint>

using fuzzhost::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    QVector<kavrel::Tag> tags;
    QString error;
    if (!kavrel::parseTags(text, QStringLiteral("tags.txt"), &tags, &error)) {
        if (!error.startsWith(QLatin1String("tags.txt:"))) fail("a tag file refused with \"%s\"", qPrintable(error));
        if (!tags.isEmpty()) fail("a refused tag file gave tags");
        return 0;
    }
    if (text.contains('\0')) fail("a tag file with a NUL byte was taken");
    if (tags.isEmpty()) fail("a tag file taken without a tag");
    QSet<QString> labels;
    for (const kavrel::Tag& t : tags) {
        if (t.label.isEmpty() || t.label.contains(QLatin1Char('=')) || labels.contains(t.label))
            fail("label '%s'", qPrintable(t.label));
        labels.insert(t.label);
        const qint64 size = t.isBit() ? kavrel::bitAreaBits : kavrel::wordAreaWords;
        if (!kavrel::isFixedArea(t.area) || t.station < 0 || t.station > 255 || t.address < 0 || t.count < 1 ||
            qint64(t.address) + t.count > size)
            fail("tag %s: area %d station %d address %d count %d", qPrintable(t.label), t.area, t.station,
                 t.address, t.count);
        if (t.line < 1) fail("tag %s without its line", qPrintable(t.label));
        if (t.label.toUtf8().size() > kavrel::maxLabelBytes) fail("a label of %d bytes", int(t.label.toUtf8().size()));
        for (const QChar c : t.label)
            if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F)) fail("a control character in label");
        if (!std::isfinite(t.scaling.scale) || t.scaling.scale == 0 || !std::isfinite(t.scaling.offset) || !(t.minimum <= t.maximum))
            fail("tag %s: scale %g offset %g limits %g to %g", qPrintable(t.label), t.scaling.scale, t.scaling.offset,
                 t.minimum, t.maximum);
    }
    return 0;
}

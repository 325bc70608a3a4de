/*
 * Turns values lines into bytes and back, and cuts the byte stream that carries them into lines.
 * Encoding builds the text by hand in one fixed key order; decoding walks exactly that form first
 * and, at the first mismatch, starts again with Qt's JSON reader. The encoder and the direct walk
 * must therefore change together, or lines fall back to the JSON reader without any error.
 * LineReader hands lines out without their newline, which the direct walk relies on: it accepts
 * nothing after the closing brace.
 */
#include "worker_protocol.h"

#include "json_text.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <charconv>
#include <climits>
#include <cstring>

namespace kbridge {

namespace {

constexpr char valuesStart[] = "{\"values\":[";

// Walks a line in the form encodeValues() writes; every step is false at the first byte that
// does not fit, and nothing is read past the end.
class Cursor {
public:
    explicit Cursor(const QByteArray& line) : p_(line.constData()), end_(line.constData() + line.size()) {}
    bool atEnd() const { return p_ == end_; }
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool take(const char* text, size_t n) {
        if (size_t(end_ - p_) < n || std::memcmp(p_, text, n) != 0) return false;
        p_ += n;
        return true;
    }
    // std::from_chars takes a minus sign but no plus and no leading blank, and a number outside
    // qint64 is an error, so such a line is left to the JSON reader.
    bool number(qint64* out) {
        const auto r = std::from_chars(p_, end_, *out);
        if (r.ec != std::errc() || r.ptr == p_) return false;
        p_ = r.ptr;
        return true;
    }
    // "hex" of lower-case digits, an even count.
    bool hex(QByteArray* out) {
        if (!take('"')) return false;
        const char* start = p_;
        while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || (*p_ >= 'a' && *p_ <= 'f'))) ++p_;
        const qsizetype n = p_ - start;
        if (n % 2 != 0 || !take('"')) return false;
        out->resize(int(n / 2));
        char* bytes = out->data();
        auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        // The scan above let only 0-9 and a-f through, which is all that digit() can convert. "d2"
        // gives 13 << 4 | 2, the byte 0xD2.
        for (qsizetype i = 0; i < n; i += 2) bytes[i / 2] = char(digit(start[i]) << 4 | digit(start[i + 1]));
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

// On false *out may already hold the entries read so far, so the caller has to reset it before
// trying another way.
bool decodeDirect(const QByteArray& line, ValuesLine* out) {
    Cursor c(line);
    if (!c.take(valuesStart, sizeof valuesStart - 1)) return false;
    // An empty list ends at once on its ']'. After a comma an entry must follow, so "[...],]" is
    // refused.
    for (bool first = true; !c.take(']'); first = false) {
        if (!first && !c.take(',')) return false;
        ValueUpdate u;
        qint64 tag = 0, status = 0, read = 0, quality = 0, reason = 0;
        if (!c.take('[') || !c.number(&tag) || !c.take(',') || !c.hex(&u.raw) || !c.take(',') || !c.number(&status) || !c.take(',') ||
            !c.number(&read) || !c.take(',') || !c.number(&quality) || !c.take(',') || !c.number(&reason) || !c.take(',') ||
            !c.number(&u.readMs) || !c.take(']'))
            return false;
        // The numbers are checked while still 64 bits wide, before the casts below could cut them.
        // A quality of 7 fails here; the JSON reader then takes the line and clamps it to 2.
        if (tag < 0 || tag > INT_MAX || status < INT_MIN || status > INT_MAX || (read != 0 && read != 1) || quality < 0 || quality > 2 ||
            reason < 0 || reason > 5)
            return false;
        u.tag = int(tag);
        u.status = qint32(status);
        u.read = read == 1;
        u.quality = int(quality);
        u.reason = int(reason);
        out->updates.append(u);
    }
    if (!c.take(",\"t\":", 5) || !c.number(&out->t)) return false;
    if (c.take(",\"superseded\":", 14) && !c.number(&out->superseded)) return false;
    if (c.take(",\"pass\":true", 12)) out->pass = true;
    return c.take('}') && c.atEnd();
}

}  // namespace

// Tag 4 with the bytes D2 04, status 0, read, quality 0, reason 0 and read time 1000 becomes
// [4,"d204",0,1,0,0,1000]. toHex() writes lower-case digits, the only ones the direct walk takes.
QByteArray encodeValues(const ValuesLine& v) {
    QByteArray line;
    line.reserve(32 + v.updates.size() * 24);
    line += valuesStart;
    for (int i = 0; i < v.updates.size(); ++i) {
        const ValueUpdate& u = v.updates[i];
        line += i == 0 ? "[" : ",[";
        appendNumber(&line, u.tag);
        line += ",\"";
        line += u.raw.toHex();
        line += "\",";
        appendNumber(&line, u.status);
        line += u.read ? ",1," : ",0,";
        appendNumber(&line, u.quality);
        line += ',';
        appendNumber(&line, u.reason);
        line += ',';
        appendNumber(&line, u.readMs);
        line += ']';
    }
    line += "],\"t\":";
    appendNumber(&line, v.t);
    if (v.superseded != 0) {
        line += ",\"superseded\":";
        appendNumber(&line, v.superseded);
    }
    if (v.pass) line += ",\"pass\":true";
    line += "}\n";
    return line;
}

bool decodeValues(const QByteArray& line, ValuesLine* out) {
    *out = ValuesLine();
    // This prefix alone decides between true and false; whatever follows it only affects what
    // lands in *out.
    if (!line.startsWith(valuesStart)) return false;
    if (decodeDirect(line, out)) return true;
    // Not quite the form written here (other spacing, numbers, case): Qt's reader takes it.
    *out = ValuesLine();
    const QJsonObject m = QJsonDocument::fromJson(line).object();
    for (const QJsonValue& entry : m.value(QLatin1String("values")).toArray()) {
        const QJsonArray e = entry.toArray();
        const QString hex = e.at(1).toString();
        // toInt(-1) also gives -1 for a fraction or a number too large for int, so an entry with
        // such an index is skipped while the others are kept.
        if (e.size() < 4 || !e.at(0).isDouble() || e.at(0).toInt(-1) < 0 || hex.size() % 2 != 0) continue;
        ValueUpdate u;
        u.tag = e.at(0).toInt();
        u.raw = QByteArray::fromHex(hex.toLatin1());
        u.status = e.at(2).toInt();
        u.read = e.at(3).toInt() != 0;
        // An entry of only four elements gets 2 and 1 here, the same values a fresh ValueUpdate
        // starts with.
        u.quality = qBound(0, e.at(4).toInt(2), 2);
        u.reason = qBound(0, e.at(5).toInt(1), 5);
        u.readMs = qint64(e.at(6).toDouble());
        out->updates.append(u);
    }
    out->t = qint64(m.value(QLatin1String("t")).toDouble());
    out->superseded = qint64(m.value(QLatin1String("superseded")).toDouble());
    out->pass = m.value(QLatin1String("pass")).toBool();
    return true;
}

// Compact JSON escapes a newline inside a string, so the one added here is the only one in the
// line and can mark its end.
QByteArray encodeLine(const QJsonObject& message) {
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line += '\n';
    return line;
}

// Call it until it returns false after each append(). With "a\nb\nc" buffered it gives "a", then
// "b", then false, leaving "c" to be completed by later bytes.
bool LineReader::next(QByteArray* line) {
    const int end = buffer_.indexOf('\n', start_);
    if (end < 0) {
        if (buffer_.size() - start_ > max_) {
            // This keeps a peer that never sends a newline from growing the buffer without limit.
            // The flag is not reset, so it still shows after later appends.
            overflowed_ = true;
            buffer_.clear();
            start_ = 0;
        } else if (start_ > 0) {
            // Lines already handed out are removed only when no whole line is left, so the
            // remaining bytes move once and not after each line.
            buffer_.remove(0, start_);
            start_ = 0;
        }
        return false;
    }
    *line = buffer_.mid(start_, end - start_);
    start_ = end + 1;
    return true;
}

}  // namespace kbridge

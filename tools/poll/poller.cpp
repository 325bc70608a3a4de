/*
 * Polls tags of a controller through a loaded link library and reports their values, driven by one
 * loop over request and reply. start() reads the tags, checks the writes, loads the library, opens
 * the link and queues the writes, in that order. Each turn() then takes a frame from the library,
 * sends it, and hands the reply back for the library to judge. The judged request goes through
 * account() to finished() and cyclicReadFinished(), which update the tag and write states and the
 * pass flags that loop() reads to pause or stop. finish() prints from those same states and
 * derives the exit status.
 */
#include "poller.h"

#include <QtCore/QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include <sys/ioctl.h>
#include <unistd.h>

namespace kpoll {

namespace {

// One flag for the whole process, not one for each Poller. Only loop() and pause() test it.
std::atomic<bool> stopRequested{false};

// Seconds on the steady clock, so a change of the system time moves no deadline. Only differences
// between two calls mean anything.
double nowS() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString hex(const QByteArray& b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }

// Code 0 is not good but not final either, so account() tests for it before it calls this.
bool goodStatus(int code) { return code == 1 || code == 100; }

// The elements of a tag's area that one good reply to `request` carries: block replies hold
// the first 58 bytes of the area, descriptor replies the 58 bytes from the request's address.
struct Span {
    qint64 first, end;  // bits or words, end exclusive
};
// With 58 data bytes a span is 464 bits or 29 words. A descriptor request for words at address 100
// gives {100, 129}, whatever count it asked for; a block request gives {0, 29}.
Span replySpan(const PlcVar& request, bool block, bool bits) {
    const qint64 size = bits ? 8 * kavsim::ReplyDataLength : kavsim::ReplyDataLength / 2;
    const qint64 first = block ? 0 : request.address;
    return {first, first + size};
}

// A groupId of -1 marks the reads that come from the cyclic list; finished() relies on the same
// mark.
const char* kindOf(const PlcVar& v) {
    if (v.accessKind == 1) return "write";
    return v.groupId == -1 ? "cyclic read" : "read";
}

}  // namespace

QString statusText(int code) {
    struct Band {
        int base;
        const char* what;
    };
    // Failure codes: six bands of twelve, the position in the band being 1 + the varId (0-11).
    static const Band bands[] = {
        {11, "bad frame: checksum wrong or the request neither read nor write"},
        {41, "no reply"},
        {71, "wrong reply length"},
        {111, "bad frame (other-kind check)"},
        {141, "no reply (other-kind check)"},
        {171, "wrong reply length (other-kind check)"},
    };
    if (code == 0) return QStringLiteral("0 (failed, will be retried)");
    if (code == 1) return QStringLiteral("1 (good reply)");
    if (code == 100) return QStringLiteral("100 (good reply, taken as an acknowledgement)");
    // The bands don't touch, so the upper bound matters: 44 lies in 41 to 52 and reads "no reply",
    // while 53 lies in no band and falls through to the unknown code.
    for (const Band& b : bands)
        if (code >= b.base && code < b.base + 12)
            return QStringLiteral("%1 (given up: %2)").arg(code).arg(QLatin1String(b.what));
    return QStringLiteral("%1 (unknown code)").arg(code);
}

Poller::Poller(const Options& options, const QString& executableDir, std::FILE* out, std::FILE* err)
    : o_(options), executableDir_(executableDir), out_(out), err_(err) {}

Poller::~Poller() = default;

// Takes effect at the next test in loop() or pause(); an exchange already under way in turn()
// still runs to its reply or time-out.
void Poller::requestStop() { stopRequested.store(true); }

// Null until start() has built a simulated link. The object belongs to transport_, so the pointer
// is good only as long as the Poller.
kavsim::Simulator* Poller::simulator() const { return sim_ ? &sim_->simulator() : nullptr; }

// The first tag wins when a label occurs twice. Tags that prepare() left out are not in tags_ and
// give -1.
int Poller::tagIndex(const QString& label) const {
    for (int i = 0; i < tags_.size(); ++i)
        if (tags_[i].tag.label == label) return i;
    return -1;
}

// Asks the library's image, not the last reply. The index must be valid, as it isn't checked, and
// the result is empty when the library lacks the function, so callers must check the size.
QByteArray Poller::value(int tag) const {
    QByteArray out;
    const Tag& t = tags_[tag].tag;
    QString address = QString::number(t.address);
    if (library_.api().getRegisterData)
        library_.api().getRegisterData(nullptr, t.area, &address, t.station, &out, t.count);
    return out;
}

// Everything that can be refused without a link is settled here, with the reason in *error. It
// appends to tags_ and writes_ without clearing them, so it may run only once for each Poller.
bool Poller::prepare(QString* error) {
    QVector<Tag> all;
    if (!readTagFile(o_.tagFile, &all, error)) return false;

    const bool block = o_.format == Options::Block;
    const bool fixed = o_.model == Options::Fixed;
    QStringList leftOut;
    for (const Tag& t : all) {
        // The fixed image holds one controller: the station of --station.
        if (fixed && t.station != o_.station) {
            leftOut << t.label;
            continue;
        }
        if (block) {
            // The reach is 464 bits or 29 words from the start of the area. Two words at address
            // 27 end at 29 and pass; two at address 28 end at 30 and are refused, since no block
            // reply could ever complete that tag.
            const int reach = t.isBit() ? 8 * kavsim::ReplyDataLength : kavsim::ReplyDataLength / 2;
            if (t.address + t.count > reach) {
                const QString unit = t.isBit() ? QStringLiteral("bit") : QStringLiteral("word");
                const QString where = t.count == 1 ? QStringLiteral("%1 %2").arg(unit).arg(t.address)
                                                   : QStringLiteral("%1s %2 to %3").arg(unit).arg(t.address).arg(t.address + t.count - 1);
                *error = QStringLiteral("%1:%2: tag '%3' (area %4, %5) lies beyond what block frames carry "
                                        "(%6s 0 to %7 of an area); use --format descriptor")
                             .arg(o_.tagFile).arg(t.line).arg(t.label).arg(t.area).arg(where, unit).arg(reach - 1);
                return false;
            }
        }
        TagState s;
        s.tag = t;
        if (fixed) s.tag.station = o_.station;
        // One flag for each element, indexed by its offset from the tag's address.
        s.covered.fill(false, t.count);
        tags_.append(s);
    }
    // Leaving tags out is only a warning; it becomes an error below if no tag remains.
    if (!leftOut.isEmpty())
        std::fprintf(err_, "kavrel-poll: the fixed model reads one controller (station %d); left out %d tag(s) of "
                           "other stations: %s\n",
                     o_.station, int(leftOut.size()), qPrintable(leftOut.join(QStringLiteral(", "))));
    if (tags_.isEmpty()) {
        *error = QStringLiteral("%1: no tag of station %2 to poll").arg(o_.tagFile).arg(o_.station);
        return false;
    }

    // The writes are checked before the library is loaded or anything goes out.
    for (const WriteOrder& order : o_.writes) {
        WriteState w;
        w.order = order;
        w.tag = tagIndex(order.label);
        // A label that exists but was left out gets its own message, so the user isn't told that
        // the tag is missing from the file.
        if (w.tag < 0) {
            *error = leftOut.contains(order.label)
                         ? QStringLiteral("--write %1: the tag is of another station than %2, which the fixed model reads").arg(order.label).arg(o_.station)
                         : QStringLiteral("--write %1: no such tag in %2").arg(order.label, o_.tagFile);
            return false;
        }
        const Tag& t = tags_[w.tag].tag;
        // The area matters only in write mode 2. In the other modes queueWrites() marks the write
        // as Local and no reply is awaited for it.
        if (o_.writeMode == 2 && t.area != 1 && (t.area < 10 || t.area > 17)) {
            *error = QStringLiteral("--write %1: area %2 takes no writes from the host (area 1 and areas 10 to 17 do)")
                         .arg(order.label).arg(t.area);
            return false;
        }
        if (t.isBit()) {
            if (order.value != 0 && order.value != 1) {
                *error = QStringLiteral("--write %1: a bit takes 0 or 1, not %2").arg(order.label, order.valueText);
                return false;
            }
            // A bit travels as one whole byte, 0 or 1. As with words, the bytes hold a single
            // element, so a write to a tag with a larger count concerns its first element.
            w.bytes = QByteArray(1, char(order.value));
        } else {
            // The range joins signed and unsigned 16-bit values: -1 and 65535 both become 0xFFFF.
            if (order.value < -32768 || order.value > 65535) {
                *error = QStringLiteral("--write %1: a word takes -32768 to 65535, not %2").arg(order.label, order.valueText);
                return false;
            }
            const quint16 v = quint16(order.value);
            w.bytes = QByteArray(2, '\0');
            // Low byte first, the order in which valueText() puts words together: 300 is 0x012C
            // and is stored as 2C 01.
            w.bytes[0] = char(v & 0xFF);
            w.bytes[1] = char(v >> 8);
        }
        writes_.append(w);
    }
    QString loadError;
    if (!library_.load(libraryCandidates(o_.library, executableDir_), &loadError)) {
        *error = loadError;
        return false;
    }

    // Kept as a member, so the address given to the library stays valid for the life of the
    // Poller. The settings go in before the read list is created from them and the tags.
    comInfo_ = ComInfo();
    comInfo_.maxRequestWords = o_.words;
    comInfo_.defaultStation = o_.station;
    comInfo_.retryLimit = o_.retries;
    comInfo_.addressedMode = fixed ? 0 : 1;
    comInfo_.frameFormat = block ? 0 : 1;
    comInfo_.writeMode = o_.writeMode;
    library_.api().setComInfo(&comInfo_);

    // Sized up front because list holds pointers into this vector; growing it later would move the
    // items and leave those pointers dangling.
    QVector<ReadItem> items(tags_.size());
    QList<ReadItem*> list;
    for (int i = 0; i < tags_.size(); ++i) {
        const Tag& t = tags_[i].tag;
        items[i].area = quint8(t.area);
        items[i].station = quint8(t.station);
        items[i].addressText = QString::number(t.address);
        items[i].label = t.label;
        items[i].count = t.count;
        list.append(&items[i]);
    }
    library_.api().reCreatReadVarList(&list);

    return true;
}

// Needs the loaded library and the indexes that prepare() resolved. It stops at the first refusal,
// which makes start() fail.
bool Poller::queueWrites(QString* error) {
    for (int i = 0; i < writes_.size(); ++i) {
        WriteState& w = writes_[i];
        const Tag& t = tags_[w.tag].tag;
        // The library takes label and address by pointer to a QString, hence the local copies;
        // addresses are passed as decimal text.
        QString label = t.label;
        QString address = QString::number(t.address);
        // The groupId names the write in the result record: 1 + its index.
        const qint32 r = library_.api().setRegisterData(&label, t.area, &address, t.station, &w.bytes, 1, 0, i + 1);
        if (r == 0) {
            *error = QStringLiteral("the library refused the write %1=%2").arg(w.order.label, w.order.valueText);
            return false;
        }
        // Local writes are settled at once: they never hold up writesResolved_ and can't be
        // dropped by a give-up.
        if (o_.writeMode != 2) w.state = WriteState::Local;
    }
    return true;
}

void Poller::event(const QString& line) {
    // A line printed between two redraws would shift the table, which is redrawn by moving the
    // cursor up a fixed number of lines.
    if (terminal_) return;  // the table shows it
    std::fprintf(out_, "[%8.3fs] %s\n", nowS() - startS_, qPrintable(line));
}

// Called for final results only; a request with status 0 never gets here, so its write stays
// Queued until a later result decides it. The request's own state is set first, and only then are
// the other queued writes dropped.
void Poller::finished(const PlcVar& r, int status, bool good) {
    // The range check guards the index into writes_ against a groupId that queueWrites() didn't
    // give out.
    if (r.accessKind == 1 && r.groupId >= 1 && r.groupId <= writes_.size()) {
        WriteState& w = writes_[r.groupId - 1];
        w.state = good ? WriteState::Done : WriteState::GivenUp;
        w.status = status;
        event(QStringLiteral("write %1=%2: %3").arg(w.order.label, w.order.valueText, good ? QStringLiteral("done") : statusText(status)));
    } else if (r.accessKind == 0 && r.groupId == -1) {
        cyclicReadFinished(r, status, good);
    }
    if (!good) {
        // A give-up drops the queued writes: those of the request's station in the addressed
        // model, all of them in the fixed one.
        lastGiveUp_ = QStringLiteral("%1 of area %2 address %3 station %4: %5")
                          .arg(QLatin1String(kindOf(r))).arg(r.area).arg(r.address).arg(r.station).arg(statusText(status));
        for (WriteState& w : writes_) {
            // A write that was itself given up has already left Queued above, so it keeps its own
            // status and isn't reported as dropped too.
            if (w.state != WriteState::Queued) continue;
            if (o_.model == Options::Addressed && tags_[w.tag].tag.station != r.station) continue;
            w.state = WriteState::Dropped;
            event(QStringLiteral("write %1=%2: dropped after the give-up").arg(w.order.label, w.order.valueText));
        }
    }
    if (!writesResolved_) {
        writesResolved_ = std::all_of(writes_.begin(), writes_.end(),
                                      [](const WriteState& w) { return w.state != WriteState::Queued; });
        // cyclicReadFinished() has already run for this result, so a read whose give-up settled
        // the last write doesn't open the new pass; the next cyclic read does.
        if (writesResolved_) passKeySet_ = false;  // --once: a whole pass after the writes
    }
}

// Works out which tags one cyclic request carried by intersecting spans, since a request may serve
// several tags and a long tag may need several requests. Given-up reads come through here too and
// count towards the pass; retried ones don't.
void Poller::cyclicReadFinished(const PlcVar& r, int status, bool good) {
    const bool block = o_.format == Options::Block;
    const bool addressed = o_.model == Options::Addressed;
    for (int i = 0; i < tags_.size(); ++i) {
        TagState& s = tags_[i];
        const Tag& t = s.tag;
        // The station is compared in the addressed model only; in the fixed model all tags are of
        // one controller.
        if (t.area != r.area || (addressed && t.station != r.station)) continue;
        const Span span = replySpan(r, block, t.isBit());
        const qint64 first = std::max<qint64>(span.first, t.address);
        // For words at 120 to 139 and a descriptor reply from 100, the span {100, 129} leaves
        // first = 120 and end = 129: nine elements are covered and the other eleven wait for
        // another request.
        const qint64 end = std::min<qint64>(span.end, qint64(t.address) + t.count);
        if (first >= end) continue;
        // A failure changes the status but leaves the coverage alone, so a tag that was once read
        // in full still counts as read while it shows as given up.
        s.lastStatus = status;
        s.givenUp = !good;
        if (!good) continue;
        for (qint64 e = first; e < end; ++e) {
            // Counting an element only the first time keeps coveredCount from passing the tag's
            // count, which fullyRead() compares for equality.
            if (!s.covered[int(e - t.address)]) {
                s.covered[int(e - t.address)] = true;
                ++s.coveredCount;
            }
        }
        // A write is read back by the first good read after it that carries its element.
        for (WriteState& w : writes_) {
            // Only the tag's first element was written, so the reply must carry t.address itself;
            // a reply with just the tail of a long tag doesn't count as a read-back.
            if (w.tag != i || w.readBack || w.state != WriteState::Done || t.address < first || t.address >= end) continue;
            w.readBack = true;
            // Cut to the length written, one byte or two, so that the comparison with w.bytes
            // ignores the tag's further elements.
            w.readValue = value(i).left(w.bytes.size());
            event(QStringLiteral("read back %1 = %2%3").arg(t.label, valueText(i),
                  w.readValue == w.bytes ? QStringLiteral(" (as written)") : QStringLiteral(" (written %1)").arg(w.order.valueText)));
        }
    }
    const Key key{r.area, r.address, r.station, r.count};
    // The first read seen sets the key, and each return of it ends a pass. With requests A, B, C,
    // A the second A completes pass one and at the same time is the first request of pass two.
    if (!passKeySet_) {
        passKey_ = key;
        passKeySet_ = true;
    } else if (key == passKey_) {
        ++summary_.passes;
        passEnded_ = true;
        // Passes that end while writes are still queued don't satisfy --once.
        if (writesResolved_) onceDone_ = true;
    }
}

// Sorts one exchange into the counters. Timing and status are counted apart: a complete reply may
// still be a failure, for instance when its checksum is wrong.
void Poller::account(const PlcVar& r, const Reception& rx) {
    ++summary_.exchanges;
    if (rx.timedOut) {
        ++summary_.timeouts;
    } else {
        ++summary_.replies;
        // Timed-out exchanges stay out of the reply times, or the mean and the worst would mostly
        // show the time-out setting.
        summary_.totalReplyNs += rx.elapsedNs;
        summary_.worstReplyNs = std::max(summary_.worstReplyNs, rx.elapsedNs);
    }
    summary_.mostPieces = std::max(summary_.mostPieces, rx.pieces);
    const int status = r.status;
    // Status 0 is a failure that isn't final, so tags, writes and pass detection are left
    // untouched.
    if (status == 0) {
        ++summary_.failures;
        ++summary_.retried;
    } else if (goodStatus(status)) {
        ++summary_.good;
        finished(r, status, true);
    } else {
        ++summary_.failures;
        ++summary_.givenUp;
        finished(r, status, false);
    }
}

// Takes the request as it was before dataCom() and the status from after it. The checksum verdict
// is for display only; the library's status decides what happens.
void Poller::trace(const QByteArray& request, const PlcVar& sent, const QByteArray& reply, int expected,
                   const Reception& rx, int status) {
    std::fprintf(out_, "-> %s\n   %s\n", qPrintable(hex(request)), qPrintable(kavsim::describeRequest(request)));
    const double ms = rx.elapsedNs / 1e6;
    if (reply.isEmpty()) {
        std::fprintf(out_, "<- nothing within %d ms\n", o_.timeoutMs);
    } else {
        QString check;
        if (reply.size() >= 2) {
            const quint16 sum = kavsim::byteSum(reply.constData(), reply.size() - 2);
            // The last two bytes hold the sum of all bytes before them, low byte first: a sum of
            // 0x1234 must end the reply as 34 12.
            const bool ok = quint8(reply[reply.size() - 2]) == (sum & 0xFF) && quint8(reply[reply.size() - 1]) == (sum >> 8);
            check = ok ? QStringLiteral(", checksum right") : QStringLiteral(", checksum wrong");
        }
        std::fprintf(out_, "<- %s\n   %d of %d bytes in %d piece(s), %.3f ms%s%s\n", qPrintable(hex(reply)),
                     int(reply.size()), expected, rx.pieces, ms, rx.timedOut ? " (time-out)" : "", qPrintable(check));
    }
    std::fprintf(out_, "   status %s for the %s of area %d address %d station %d count %d (%s)\n", qPrintable(statusText(status)),
                 kindOf(sent), sent.area, sent.address, sent.station, sent.count, qPrintable(sent.label));
}

// Waits in slices of at most 50 ms, so that a stop request is noticed soon, and never past the end
// of the run's duration.
void Poller::pause(int ms) {
    const double until = nowS() + ms / 1000.0;
    // Without a duration the deadline equals until, so the minimum below changes nothing.
    const double deadline = o_.durationS > 0 ? startS_ + o_.durationS : until;
    while (!stopRequested.load()) {
        const double left = std::min(until, deadline) - nowS();
        if (left <= 0) break;
        QThread::usleep((unsigned long)(std::min(left, 0.05) * 1e6));
    }
}

// One step of the conversation: each frame taken must be answered with dataCom() before the next
// is asked for. False means that the link failed, with the reason in linkError_; a time-out is an
// ordinary result and returns true.
bool Poller::turn() {
    PendingFrame* frame = library_.api().comCommunication();
    if (!frame) {
        // Nothing to send: the short sleep keeps the loop from spinning. Idle turns aren't
        // exchanges, so they don't use up an exchange limit.
        ++summary_.idleTurns;
        QThread::usleep(1000);
        return true;
    }
    // Held in a variable of its own, since trace() needs the bytes after dataCom() has run;
    // sourceVar is copied below for the same reason, but only when tracing.
    const QByteArray request = frame->frameBytes;
    // A frame that names no reply length is given the full one, so receive() has a definite size
    // to wait for.
    const int expected = frame->expectedReplyLength > 0 ? frame->expectedReplyLength : kavsim::ReplyLength;
    PlcVar sent;
    if (o_.trace) sent = frame->sourceVar;
    if (!transport_->send(request, &linkError_)) return false;
    // Emptied so that no bytes of the last reply remain, while the room reserved in start() can be
    // used again.
    reply_.resize(0);
    Reception rx;
    if (!transport_->receive(&reply_, expected, o_.timeoutMs, &rx, &linkError_)) return false;
    // Called after a time-out too, with whatever arrived: this is how the library learns of the
    // missing reply and chooses between a retry and a give-up.
    const PlcVar* result = library_.api().dataCom(&reply_, reply_.size());
    if (o_.trace) trace(request, sent, reply_, expected, rx, result->status);
    account(*result, rx);
    return true;
}

// All limits are tested before a turn, so an exchange limit of N sends no more than N frames. A
// link failure just ends the loop; conclude() reports it from linkError_.
void Poller::loop() {
    const double deadline = o_.durationS > 0 ? startS_ + o_.durationS : 1e300;
    // Without a refresh setting the table is redrawn every 250 ms and plain output looks for
    // changes every second.
    const double refreshS = (o_.refreshMs ? o_.refreshMs : terminal_ ? 250 : 1000) / 1000.0;
    double nextShow = startS_ + refreshS;
    const bool periodic = !o_.once;
    while (!stopRequested.load()) {
        const double now = nowS();
        if (now >= deadline) break;
        if (o_.exchanges && summary_.exchanges >= o_.exchanges) break;
        if (periodic && now >= nextShow) {
            show(false);
            nextShow = now + refreshS;
        }
        if (!turn()) break;
        if (o_.once && onceDone_) break;
        if (passEnded_) {
            passEnded_ = false;
            // The pass is noticed when its first request returns, so the pause falls after the
            // first request of the next pass, not before it.
            if (o_.intervalMs > 0 && !o_.once) pause(o_.intervalMs);
        }
    }
}

// Shows at most 16 elements and puts 0 for those the library gave no bytes for. The bytes 2C 01 of
// a single word read "300 (0x012C)"; longer tags leave out the hexadecimal form to stay short.
QString Poller::valueText(int tag) const {
    const Tag& t = tags_[tag].tag;
    const QByteArray v = value(tag);
    QStringList parts;
    const int shown = std::min(t.count, 16);
    for (int i = 0; i < shown; ++i) {
        if (t.isBit()) {
            parts << QString::number(i < v.size() ? int(quint8(v[i])) : 0);
        } else {
            const quint16 w = 2 * i + 1 < v.size() ? quint16(quint8(v[2 * i]) | (quint8(v[2 * i + 1]) << 8)) : 0;
            parts << (t.count == 1 ? QStringLiteral("%1 (0x%2)").arg(w).arg(QString::number(w, 16).toUpper().rightJustified(4, QLatin1Char('0'))) : QString::number(w));
        }
    }
    if (t.count > shown) parts << QStringLiteral("...");
    return parts.join(QLatin1Char(' '));
}

// The order of the tests matters: the last request's failure hides earlier good reads, and "ok"
// needs every element covered at least once. Each write to the tag then adds its own part.
QString Poller::stateText(int tag) const {
    const TagState& s = tags_[tag];
    QString text = s.lastStatus < 0 ? QStringLiteral("not read yet")
                   : s.givenUp      ? QStringLiteral("given up: %1").arg(statusText(s.lastStatus))
                   : s.fullyRead()  ? QStringLiteral("ok")
                                    : QStringLiteral("partly read");
    for (const WriteState& w : writes_) {
        if (w.tag != tag) continue;
        const QString& v = w.order.valueText;
        switch (w.state) {
        case WriteState::Queued: text += QStringLiteral("; write %1 queued").arg(v); break;
        case WriteState::Done:
            text += w.readBack ? (w.readValue == w.bytes ? QStringLiteral("; wrote %1, read back").arg(v)
                                                         : QStringLiteral("; wrote %1, reads otherwise").arg(v))
                               : QStringLiteral("; wrote %1").arg(v);
            break;
        case WriteState::GivenUp: text += QStringLiteral("; write %1 %2").arg(v, statusText(w.status)); break;
        case WriteState::Dropped: text += QStringLiteral("; write %1 dropped after a give-up").arg(v); break;
        case WriteState::Local: text += QStringLiteral("; wrote %1 locally").arg(v); break;
        }
    }
    return text;
}

QString Poller::headline() const {
    return QStringLiteral("%1 frames, %2 model, %3: %4 exchanges, %5 failures, %6 given up, reply %7 ms mean")
        .arg(o_.format == Options::Block ? QStringLiteral("block") : QStringLiteral("descriptor"))
        .arg(o_.model == Options::Fixed ? QStringLiteral("fixed") : QStringLiteral("addressed"))
        .arg(transport_ ? transport_->name() : QString())
        .arg(summary_.exchanges).arg(summary_.failures).arg(summary_.givenUp)
        .arg(summary_.meanReplyMs(), 0, 'f', 3);
}

QStringList Poller::tableLines() const {
    // Five is the length of the heading "label". The negative field width used below aligns the
    // text to the left.
    int width = 5;
    for (const TagState& s : tags_) width = std::max(width, int(s.tag.label.size()));
    QStringList lines;
    lines << QStringLiteral("%1  area  st  address  count  value / state").arg(QStringLiteral("label"), -width);
    for (int i = 0; i < tags_.size(); ++i) {
        const Tag& t = tags_[i].tag;
        lines << QStringLiteral("%1  %2  %3  %4  %5  %6   %7")
                     .arg(t.label, -width).arg(t.area, 4).arg(t.station, 2).arg(t.address, 7).arg(t.count, 5)
                     .arg(valueText(i), -14).arg(stateText(i));
    }
    return lines;
}

// On a terminal the whole table is redrawn; in plain mode a periodic call prints only changed
// rows, and the final call prints the full table.
void Poller::show(bool final) {
    if (terminal_) {
        QStringList lines = tableLines();
        lines.prepend(headline());
        // Lines wider than the terminal would wrap and spoil the redraw in place.
        winsize ws{};
        // When the width can't be had, the lines are left whole.
        if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
            for (QString& l : lines) l.truncate(ws.ws_col - 1);
        QString text;
        // Goes back to the first line of the last table: with three tags that is five lines up,
        // for the headline, the column heads and the rows. The first time there is nothing to go
        // back over.
        if (shownLines_) text += QStringLiteral("\x1b[%1A").arg(shownLines_);
        // Each line is overwritten and its old tail erased, and the last sequence clears what is
        // left below; without clearing the screen first, the redraw doesn't flicker.
        for (const QString& l : lines) text += QLatin1Char('\r') + l + QStringLiteral("\x1b[K\n");
        text += QStringLiteral("\x1b[J");
        std::fputs(qPrintable(text), out_);
        std::fflush(out_);
        shownLines_ = lines.size();
        return;
    }
    if (final) {
        for (const QString& l : tableLines()) std::fprintf(out_, "%s\n", qPrintable(l));
        return;
    }
    // Plain lines: the tags whose value or state changed since they were last printed.
    shownRows_.reserve(tags_.size());
    for (int i = 0; i < tags_.size(); ++i) {
        const QString row = QStringLiteral("%1 = %2   %3").arg(tags_[i].tag.label, valueText(i), stateText(i));
        // Row i always belongs to tag i, as rows are appended in tag order. The first call finds
        // no rows and so prints every tag.
        if (i < shownRows_.size() && shownRows_[i] == row) continue;
        std::fprintf(out_, "[%8.3fs] %s\n", nowS() - startS_, qPrintable(row));
        if (i < shownRows_.size())
            shownRows_[i] = row;
        else
            shownRows_.append(row);
    }
    std::fflush(out_);
}

void Poller::printSummary() {
    const Summary& s = summary_;
    std::fprintf(out_, "summary: %lld exchanges, %lld failures (%lld retried, %lld given up), %lld time-outs; "
                       "reply time mean %.3f ms, worst %.3f ms\n",
                 (long long)s.exchanges, (long long)s.failures, (long long)s.retried, (long long)s.givenUp,
                 (long long)s.timeouts, s.meanReplyMs(), s.worstReplyMs());
    for (const WriteState& w : writes_) {
        QString what;
        switch (w.state) {
        case WriteState::Queued: what = QStringLiteral("not sent"); break;
        case WriteState::Done:
            // This is the value at the end of the run, which may differ from the one first read
            // back.
            what = w.readBack ? QStringLiteral("done, read back %1").arg(valueText(w.tag)) : QStringLiteral("done, not read back yet");
            break;
        case WriteState::GivenUp: what = statusText(w.status); break;
        case WriteState::Dropped: what = QStringLiteral("dropped after a give-up"); break;
        case WriteState::Local: what = QStringLiteral("written to the local image only (--write-mode %1)").arg(o_.writeMode); break;
        }
        std::fprintf(out_, "write %s=%s: %s\n", qPrintable(w.order.label), qPrintable(w.order.valueText), qPrintable(what));
    }
    if (discardedBytes())
        std::fprintf(out_, "%lld late or surplus reply byte(s) thrown away\n", (long long)discardedBytes());
    std::fflush(out_);
}

// Reports a single reason, the gravest first, because a link failure or a give-up usually explains
// the unread tags and unsent writes as well. Dropped writes need no test of their own, as a
// give-up always comes with them. Retried failures and a value that reads back otherwise don't
// fail the run.
int Poller::conclude() {
    QStringList unread, unsent;
    for (const TagState& s : tags_)
        if (!s.fullyRead()) unread << s.tag.label;
    for (const WriteState& w : writes_)
        if (w.state == WriteState::Queued) unsent << w.order.label;
    if (!linkError_.isEmpty())
        failure_ = linkError_;
    else if (summary_.givenUp)
        failure_ = QStringLiteral("%1 request(s) given up; the last: %2").arg(summary_.givenUp).arg(lastGiveUp_);
    else if (!unread.isEmpty())
        failure_ = QStringLiteral("tag(s) never read: %1").arg(unread.join(QStringLiteral(", ")));
    else if (!unsent.isEmpty())
        failure_ = QStringLiteral("write(s) not sent: %1").arg(unsent.join(QStringLiteral(", ")));
    if (failure_.isEmpty()) return ExitOk;
    std::fprintf(err_, "kavrel-poll: %s\n", qPrintable(failure_));
    std::fflush(err_);
    return ExitFailed;
}

// Returns the status it is given, so a caller can report and leave in one statement.
int Poller::fail(int status, const QString& error) {
    failure_ = error;
    std::fprintf(err_, "kavrel-poll: %s\n", qPrintable(error));
    std::fflush(err_);
    return status;
}

// The tags must be known before the link is built, since the simulator takes its stations from
// them. A failure in prepare(), loading the library included, gives ExitUsage; later ones give
// ExitFailed.
int Poller::start() {
    QString error;
    if (!prepare(&error)) return fail(ExitUsage, error);
    switch (o_.link) {
    case Options::Tcp:
        transport_.reset(new TcpTransport(o_.tcpHost, o_.tcpPort));
        break;
    case Options::Serial:
        transport_.reset(new SerialTransport(o_.serialDevice, o_.baud));
        break;
    case Options::Sim:
    case Options::NoLink: {
        // The simulator gets the stations of the tags; block frames go to --station.
        std::set<int> others;
        // The set removes duplicates and sorts; --station then goes first. Tags of stations 3, 1
        // and 3 with --station 2 give 2, 1, 3.
        for (const TagState& s : tags_) others.insert(s.tag.station);
        QVector<int> stations{o_.station};
        for (int st : others)
            if (st != o_.station) stations.append(st);
        sim_ = new SimTransport(stations, o_.simFaults, o_.simTickMs);
        // transport_ takes ownership here; sim_ stays as a plain pointer for simulator().
        transport_.reset(sim_);
        break;
    }
    }
    if (!transport_->open(&error)) return fail(ExitFailed, error);
    if (!queueWrites(&error)) return fail(ExitFailed, error);
    // True at once when there are no writes or all are Local, so the first pass already counts for
    // --once.
    writesResolved_ = std::all_of(writes_.begin(), writes_.end(),
                                  [](const WriteState& w) { return w.state != WriteState::Queued; });
    // The table needs the terminal to itself: trace lines would break the redraw, and --once shows
    // only the final state.
    terminal_ = !o_.plain && !o_.trace && !o_.once && isatty(fileno(out_));
    reply_.reserve(kavsim::ReplyLength + 256);
    // Taken last, so loading and connecting don't count towards the duration or the times printed.
    startS_ = nowS();
    return ExitOk;
}

// Also runs after a link failure, so the values read until then are still shown. conclude() comes
// last to put the reason for a failure after the summary.
int Poller::finish() {
    show(true);
    printSummary();
    return conclude();
}

int Poller::run() {
    const int status = start();
    if (status != ExitOk) return status;
    loop();
    return finish();
}

int runPoll(const QStringList& args, const QString& executableDir, std::FILE* out, std::FILE* err) {
    Options options;
    QString error, help;
    if (!parseOptions(args, &options, &error, &help)) {
        // A request for help also comes back as false, told apart by its text; it goes to the
        // normal output and counts as success.
        if (!help.isEmpty()) {
            std::fputs(qPrintable(help), out);
            return ExitOk;
        }
        std::fprintf(err, "kavrel-poll: %s (--help lists the options)\n", qPrintable(error));
        return ExitUsage;
    }
    Poller poller(options, executableDir, out, err);
    return poller.run();
}

}  // namespace kpoll

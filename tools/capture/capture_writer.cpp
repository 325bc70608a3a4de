/*
 * Writes frames as records of a pcap file through libpcap and reads such files back. The write
 * methods build a CaptureRecord and pass it to write(), which takes the lock; writeLocked() then
 * adds the eight-byte header, dumps the record and flushes it. A failure stores its reason and
 * closes the file, so an open dumper_ is the sign that writing still works. Methods ending in
 * Locked expect lock_ to be held already and must not call the public ones, because QMutex is not
 * recursive by default.
 */
#include "capture_writer.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kavcap {

// The header file gives the link type as a plain number and does without pcap.h; this ties it to
// libpcap's own constant.
static_assert(linkType == DLT_USER5, "the capture files use DLT_USER5");

namespace {

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// The record header in front of the frame bytes (see the header file).
void putHeader(const CaptureRecord& r, u_char* out) {
    out[0] = headerVersion;
    out[1] = u_char(r.direction);
    out[2] = u_char(r.format);
    // The Dropped flag follows from the reason, so the two cannot disagree in the file: Incomplete
    // (0x02) with a reason of Stale is written as 0x06.
    out[3] = r.dropReason == DropReason::None ? r.flags : u_char(r.flags | Dropped);
    out[4] = u_char(r.channel >> 8);
    out[5] = u_char(r.channel & 0xFF);
    out[6] = u_char(r.dropReason);
    out[7] = 0;
}

// The time is taken before write() waits for the lock. It is the moment of the call, and records
// from two threads may therefore stand in the file in another order than their times.
CaptureRecord now(Direction direction, Format format, quint8 flags, quint16 channel, const QByteArray& frame) {
    CaptureRecord r;
    r.time = Clock::now();
    r.direction = direction;
    r.format = format;
    r.flags = flags;
    r.channel = channel;
    r.frame = frame;
    return r;
}

}  // namespace

// readCapture() casts the reason byte without checking it, so a value outside the enum can arrive
// here; it gets the empty string.
const char* dropReasonName(DropReason reason) {
    switch (reason) {
    case DropReason::EchoMismatch: return "echo mismatch";
    case DropReason::Stale: return "stale";
    case DropReason::Late: return "late";
    case DropReason::None: break;
    }
    return "";
}

CaptureWriter::CaptureWriter() = default;

CaptureWriter::~CaptureWriter() { close(); }

bool CaptureWriter::open(const QString& path) {
    QMutexLocker l(&lock_);
    closeLocked();
    path_ = path;
    error_.clear();
    records_ = 0;
    // The handle belongs to no device; it only carries the link type, snapshot length and time
    // precision that go into the file header.
    dead_ = pcap_open_dead_with_tstamp_precision(linkType, snapLength, PCAP_TSTAMP_PRECISION_MICRO);
    if (!dead_) {
        error_ = QStringLiteral("cannot write the capture file %1: libpcap has no handle for it").arg(path);
        return false;
    }
    if (path.isEmpty()) {
        error_ = QStringLiteral("cannot write a capture file without a name");
        closeLocked();
        return false;
    }
    const QByteArray name = path.toLocal8Bit();
    dumper_ = pcap_dump_open(dead_, name.constData());
    if (!dumper_) {
        // libpcap's text names the file and the system's reason.
        error_ = QStringLiteral("cannot write the capture file: %1").arg(QString::fromLocal8Bit(pcap_geterr(dead_)));
        closeLocked();
        return false;
    }
    // The file header is still in the stream's buffer: a device that takes nothing (a full
    // disk) shows only now.
    if (pcap_dump_flush(dumper_) != 0) {
        failLocked(systemError(errno));
        return false;
    }
    return true;
}

void CaptureWriter::close() {
    QMutexLocker l(&lock_);
    closeLocked();
}

// Both pointers are cleared, so closing twice does nothing, and open() can call this whether or
// not a file was open before.
void CaptureWriter::closeLocked() {
    if (dumper_) pcap_dump_close(dumper_);
    if (dead_) pcap_close(dead_);
    dumper_ = nullptr;
    dead_ = nullptr;
}

// The path and the reason outlive the file: writeLocked() sets its own "not open" text only when
// error_ is empty, so later writes do not hide the first failure.
void CaptureWriter::failLocked(const QString& why) {
    error_ = QStringLiteral("cannot write the capture file %1: %2").arg(path_, why);
    closeLocked();
}

bool CaptureWriter::isOpen() const {
    QMutexLocker l(&lock_);
    return dumper_ != nullptr;
}

// Returned by value, so the caller's text stays as it is when another thread opens a new file.
QString CaptureWriter::path() const {
    QMutexLocker l(&lock_);
    return path_;
}

QString CaptureWriter::errorString() const {
    QMutexLocker l(&lock_);
    return error_;
}

int CaptureWriter::records() const {
    QMutexLocker l(&lock_);
    return records_;
}

bool CaptureWriter::writeRequest(Format format, const QByteArray& frame, quint16 channel) {
    return write(now(Direction::Request, format, 0, channel, frame));
}

bool CaptureWriter::writeReply(Format format, const QByteArray& reply, quint16 channel) {
    return write(now(Direction::Reply, format, replyFlags(reply), channel, reply));
}

// replyFlags() is not used here because it would mark an empty reply TimedOut; a dropped one did
// arrive, so it is Incomplete at most. putHeader() adds the Dropped flag.
bool CaptureWriter::writeDropped(Format format, const QByteArray& reply, DropReason why, quint16 channel) {
    CaptureRecord r = now(Direction::Reply, format, reply.size() < replyLength ? Incomplete : 0, channel, reply);
    r.dropReason = why;
    return write(r);
}

bool CaptureWriter::write(const CaptureRecord& record) {
    QMutexLocker l(&lock_);
    return writeLocked(record);
}

bool CaptureWriter::writeLocked(const CaptureRecord& record) {
    if (!dumper_) {
        if (error_.isEmpty()) error_ = QStringLiteral("the capture file is not open");
        return false;
    }
    const qint64 frameBytes = record.frame.size();
    // The record header counts towards the snapshot length, which leaves 65527 bytes for the
    // frame. A frame of 70000 bytes has a whole length of 70008; 65535 are kept, and h.len still
    // says 70008, so a reader can see the cut.
    const qint64 wholeLength = headerLength + frameBytes;
    const qint64 kept = qMin<qint64>(wholeLength, snapLength);  // a longer frame is cut, as a capture does
    std::vector<u_char> bytes(static_cast<size_t>(kept));
    putHeader(record, bytes.data());
    std::memcpy(bytes.data() + headerLength, record.frame.constData(), size_t(kept - headerLength));

    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(record.time.time_since_epoch()).count();
    pcap_pkthdr h;
    std::memset(&h, 0, sizeof h);
    // 2500000 microseconds become 2 seconds and 500000 microseconds.
    h.ts.tv_sec = time_t(sinceEpoch / 1000000);
    h.ts.tv_usec = suseconds_t(sinceEpoch % 1000000);
    h.caplen = bpf_u_int32(kept);
    h.len = bpf_u_int32(qMin<qint64>(wholeLength, 0xFFFFFFFF));
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, bytes.data());
    // pcap_dump reports nothing: the flush and the stream's error flag tell whether the
    // record reached the file.
    errno = 0;
    if (pcap_dump_flush(dumper_) != 0 || std::ferror(pcap_dump_file(dumper_))) {
        // The stream's error flag may be set while errno is still 0 after the reset above; EIO
        // then gives the message a real reason.
        failLocked(systemError(errno ? errno : EIO));
        return false;
    }
    ++records_;
    return true;
}

// On false the records read before the fault stay in *records. On success *error is left
// untouched.
bool readCapture(const QString& path, QVector<CaptureRecord>* records, QString* error) {
    records->clear();
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.toLocal8Bit().constData(), PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (!p) {
        *error = QStringLiteral("cannot read the capture file: %1").arg(QString::fromLocal8Bit(errbuf));
        return false;
    }
    bool ok = true;
    // A fault sets ok and does not return, so that every path from here on reaches pcap_close().
    if (pcap_datalink(p) != linkType) {
        *error = QStringLiteral("%1 has link type %2, not %3").arg(path).arg(pcap_datalink(p)).arg(linkType);
        ok = false;
    }
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    int status = 0;
    while (ok && (status = pcap_next_ex(p, &h, &data)) == 1) {
        // The length is tested first, because a record shorter than the header must not be
        // indexed. Direction and format are limited to 0 and 1 before they are cast to their
        // enums.
        if (h->caplen < bpf_u_int32(headerLength) || data[0] != headerVersion || data[1] > 1 || data[2] > 1) {
            *error = QStringLiteral("%1: record %2 has no valid record header").arg(path).arg(records->size() + 1);
            ok = false;
            break;
        }
        CaptureRecord r;
        r.time = Clock::time_point(std::chrono::seconds(h->ts.tv_sec) + std::chrono::microseconds(h->ts.tv_usec));
        r.direction = Direction(data[1]);
        r.format = Format(data[2]);
        r.flags = data[3];
        r.channel = quint16((data[4] << 8) | data[5]);
        r.dropReason = DropReason(data[6]);
        // The bytes are copied: data points into libpcap's memory and holds only until the next
        // pcap_next_ex().
        r.frame = QByteArray(reinterpret_cast<const char*>(data) + headerLength, int(h->caplen) - headerLength);
        records->append(r);
    }
    // At the end of a file pcap_next_ex() gives -2, which ends the loop normally; only -1 is a
    // read error.
    if (ok && status == -1) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(pcap_geterr(p)));
        ok = false;
    }
    pcap_close(p);
    return ok;
}

}  // namespace kavcap

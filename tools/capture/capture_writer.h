// Capture files of controller traffic: every request sent and every reply received, with its
// direction and time, as a classic pcap file written through libpcap. Wireshark and tshark
// decode the records with the project's dissector (tools/wireshark/kavrel.lua), whatever link
// carried them (TCP or a serial line): no IP or TCP headers are made up.
//
// File format
// -----------
// A classic pcap file (microsecond timestamps, snapshot length 65535) with the link type
// DLT_USER5 (link-layer header type 152, Wireshark's "USER 5"). Each record is one frame:
//
//   offset  size  field
//   0       1     version of this header: 1
//   1       1     direction: 0 request (host to controller), 1 reply (controller to host)
//   2       1     frame format: 0 block frame, 1 descriptor frame
//   3       1     flags: 0x01 no reply came in time (the record carries no frame bytes),
//                        0x02 the reply is incomplete (fewer bytes than a whole reply),
//                        0x04 the host dropped the reply (byte 6 says why)
//   4       2     channel, big-endian: the link or client the frame travelled on (0 when
//                 there is one); the dissector pairs replies with requests of the same channel
//   6       1     why the host dropped the reply: 1 echo mismatch (its header echoes no
//                 request of the link), 2 stale (it echoes an earlier request), 3 late (it
//                 came after its request's reply time-out); 0 on every other record
//   7       1     reserved, 0
//   8       n     the frame bytes exactly as they travelled
//
// The record's time is when the frame was sent or received. A reply record pairs with the
// request of its channel whose header it echoes; a record of a reply that never came answers
// the latest request before it.
//
// Use (CMake target kavrel_capture)
// ---
//   kavcap::CaptureWriter capture;
//   if (!capture.open(path)) { report(capture.errorString()); ... }
//   capture.writeRequest(kavcap::formatOf(info.frameFormat), frame->frameBytes);
//   capture.writeReply(kavcap::formatOf(info.frameFormat), reply);  // empty: timed out
//   capture.writeDropped(format, bytes, kavcap::DropReason::Stale); // a reply thrown away
//   if (!capture.isOpen()) { report(capture.errorString()); }      // a write failed
//
// Every record is flushed to the file as it is written, so a crash or a full disk loses
// nothing already written. A write that fails (a full disk, say) closes the file and leaves
// the reason in errorString(); later writes return false at once. Nothing here throws,
// aborts or prints. One writer may be used from several threads.
#ifndef KAVREL_CAPTURE_WRITER_H
#define KAVREL_CAPTURE_WRITER_H

#include "wire/frames.h"

#include <QtCore/QByteArray>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtCore/QtGlobal>

#include <chrono>

struct pcap;         // libpcap's pcap_t
struct pcap_dumper;  // libpcap's pcap_dumper_t

namespace kavcap {

// The link-layer header type of the files (DLT_USER5) and the size of the record header.
constexpr int linkType = 152;
constexpr int headerVersion = 1;
constexpr int headerLength = 8;
constexpr int snapLength = 65535;
// Every reply is this long; a shorter one is recorded as incomplete.
constexpr int replyLength = kavrel::replyLength;

enum class Direction : quint8 { Request = 0, Reply = 1 };
enum class Format : quint8 { Block = 0, Descriptor = 1 };
enum Flag : quint8 { TimedOut = 0x01, Incomplete = 0x02, Dropped = 0x04 };

// Why the host threw a reply away instead of handing it to the driver.
enum class DropReason : quint8 {
    None = 0,
    EchoMismatch = 1,  // its header echoes no request of the link
    Stale = 2,         // it echoes an earlier request than the one the host waits for
    Late = 3,          // it came after its request's reply time-out
};
// "echo mismatch", "stale", "late"; "" for None and for values of no reason.
const char* dropReasonName(DropReason reason);

// The flags of a reply record: none came in time (empty), or it came incomplete.
inline quint8 replyFlags(const QByteArray& reply) {
    return reply.isEmpty() ? TimedOut : reply.size() < replyLength ? Incomplete : 0;
}

// The record format of frames of the wire's format, and of a host whose ComInfo::frameFormat
// is `frameFormat`.
inline Format formatOf(kavrel::wire::Format format) {
    return format == kavrel::wire::Format::block ? Format::Block : Format::Descriptor;
}
inline Format formatOf(qint32 frameFormat) { return formatOf(kavrel::wire::formatOf(frameFormat)); }

using Clock = std::chrono::system_clock;

// One record of a capture file, as written or read back.
struct CaptureRecord {
    Clock::time_point time;
    Direction direction = Direction::Request;
    Format format = Format::Block;
    quint8 flags = 0;
    quint16 channel = 0;
    // Set: the host dropped this reply; the record gets the Dropped flag with the reason.
    DropReason dropReason = DropReason::None;
    QByteArray frame;
};

class CaptureWriter {
public:
    CaptureWriter();
    ~CaptureWriter();  // closes the file
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Creates (or empties) the file at `path` and writes the file header; "-" writes to
    // standard output. False, with errorString() set, when the file cannot be written.
    bool open(const QString& path);
    void close();
    bool isOpen() const;
    QString path() const;
    // Why the last open or write failed; empty while nothing failed.
    QString errorString() const;
    // Records written since open().
    int records() const;

    // A request the host sent (or the controller received).
    bool writeRequest(Format format, const QByteArray& frame, quint16 channel = 0);
    // A reply the host received (or the controller sent): empty means that none came in
    // time, fewer than replyLength bytes that it came incomplete; the flags say so.
    bool writeReply(Format format, const QByteArray& reply, quint16 channel = 0);
    // A reply the host received and threw away for `why` (not None): flagged Dropped, and
    // Incomplete when it is shorter than a whole reply.
    bool writeDropped(Format format, const QByteArray& reply, DropReason why, quint16 channel = 0);
    // Any record, with its own time and flags.
    bool write(const CaptureRecord& record);

private:
    bool writeLocked(const CaptureRecord& record);
    void closeLocked();
    void failLocked(const QString& what);

    mutable QMutex lock_;
    pcap* dead_ = nullptr;  // the handle the file was opened for (no device)
    pcap_dumper* dumper_ = nullptr;
    QString path_;
    QString error_;
    int records_ = 0;
};

// Reads a capture file of this format back (for tests and tools). False, with `error` set,
// when the file cannot be read, has another link type, or holds a record whose header is
// not of this format.
bool readCapture(const QString& path, QVector<CaptureRecord>* records, QString* error);

}  // namespace kavcap

#endif

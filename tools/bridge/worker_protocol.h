// What a bridge (kavrel-gateway) and its link workers say to each other over the worker's
// standard input and output: one compact JSON object a line.
//
// bridge -> worker
//   {"start": {<link, tags inline>}, "statsIntervalMs": 1000}     first line
//   {"write": {"request": 7, "label": "setpoint", "raw": "d204", "deadlineMs": 5000}}
//                                             "deadlineMs" optional: the link's otherwise
//   {"more": true}                            the bridge has taken the last values line
// worker -> bridge
//   {"ready": {"tags": 100}}                  the link is configured and started
//   {"fatal": "what went wrong"}              then the worker ends with status 3
//   {"state": "up", "reason": "..."}          connecting, up, down, stopped
//   {"values": [[index, "hex", status, read, quality, reason, readMs], ...], "t": ms,
//               "superseded": n, "pass": true}
//       (keys in this order, "superseded" and "pass" only when not 0 and false: the form
//       encodeValues() writes and decodeValues() reads without a JSON parser)
//       tags whose value, status or quality changed, the latest of each; one such line at a
//       time: the next one after "more" (meanwhile n older changes were merged); `read` 1
//       once every element of the tag has come in a good reply (before that it has no value
//       and "hex" is empty); `quality` and `reason` kavrel::Quality and QualityReason as
//       numbers; `readMs` the time of the good read that gave the value (0: none); "pass": a
//       pass over the tags ended (for publishing every pass).
//   {"report": {"request": 7, "outcome": "done", ...}}   the end of a write
//   {"stats": {...}, "t": ms}                 the link's statistics; also a sign of life
// The end of the worker's standard input tells it to stop.
#ifndef KAVREL_BRIDGE_WORKER_PROTOCOL_H
#define KAVREL_BRIDGE_WORKER_PROTOCOL_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QVector>

namespace kbridge {

// The command-line switch under which the bridge runs as a link worker (followed by the
// link's name, for the process list only).
constexpr const char* workerSwitch = "--link-worker";
// The exit status of a worker that could not start its link.
constexpr int workerFatalStatus = 3;

QByteArray encodeLine(const QJsonObject& message);

// A values line: the tags whose value or status changed.
struct ValueUpdate {
    int tag = -1;
    QByteArray raw;  // the driver's bytes
    qint32 status = 0;
    bool read = false;
    int quality = 2;  // kavrel::Quality
    int reason = 1;   // kavrel::QualityReason
    qint64 readMs = 0;
};
struct ValuesLine {
    QVector<ValueUpdate> updates;
    qint64 t = 0;
    qint64 superseded = 0;
    bool pass = false;
};
QByteArray encodeValues(const ValuesLine& values);
// True for a line that begins {"values":[, with *out from it: read directly in the form
// encodeValues() writes, or else as JSON (an entry without index, "hex", status and read is
// left out). False for every other line.
bool decodeValues(const QByteArray& line, ValuesLine* out);

// Cuts a byte stream into lines. A line longer than the limit is a fault of the peer: the
// stream is then given up.
class LineReader {
public:
    explicit LineReader(int maxLine = 64 * 1024 * 1024) : max_(maxLine) {}
    void append(const QByteArray& bytes) { buffer_ += bytes; }
    // The next whole line without its newline; false when none is complete.
    bool next(QByteArray* line);
    bool overflowed() const { return overflowed_; }

private:
    QByteArray buffer_;
    int start_ = 0;
    int max_;
    bool overflowed_ = false;
};

}  // namespace kbridge

#endif

// Frames in words, for the workbench's frame log: what a request asks for and what its
// reply carries, read from the bytes by the wire's rules (wire/frames.h), with the request's
// own descriptor where the bytes do not say it (a block frame names no address). A frame
// that is no request still shows what its bytes hold, and what is wrong with it.
// Pure functions over bytes: nothing here does I/O or keeps state.
#ifndef KAVREL_WORKBENCH_FRAME_WORDS_H
#define KAVREL_WORKBENCH_FRAME_WORDS_H

#include "KAVREL_LINK.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace kwb {

// What a frame says. Fields the frame does not carry stay -1.
struct FrameWords {
    bool request = true;
    kavrel::FrameFormat format = kavrel::frameFormatBlock;
    int operation = -1;  // kavrel::AccessKind: 0 read, 1 write
    int sequence = -1;   // block frames
    int area = -1;
    int station = -1;    // descriptor frames
    qint64 address = -1; // descriptor frames
    int count = -1;      // descriptor frames
    int varId = -1;      // descriptor frames
    bool checksumGood = false;
    QString problem;     // what is wrong with the frame; empty when nothing is
    QString text;        // the whole meaning in one line
};

// Which registers a request covers, for showing a reply's values: the request's own area,
// station, address and count (from its PlcVar). The reply carries what the format's replies
// carry (wire::FormatRules::replySpan), which holds these or some of them.
struct Span {
    int area = -1;
    int station = 0;
    qint64 address = 0;
    int count = 0;
};

FrameWords describeRequest(const QByteArray& frame, kavrel::FrameFormat format);
// `request` is the frame the reply answers (empty when unknown); `expectedLength` the reply
// length the driver waited for (0: that of every reply); `span` the registers to show (area
// -1: none).
FrameWords describeReply(const QByteArray& reply, const QByteArray& request, kavrel::FrameFormat format,
                         int expectedLength = kavrel::replyLength, const Span& span = Span());

// "0A 05 03 22 ..." with at most `maxBytes` bytes shown (0: all).
QString hexText(const QByteArray& bytes, int maxBytes = 0);

}  // namespace kwb

#endif

#include "sim_capture.h"

#include <QtCore/QMutexLocker>

namespace kavsim {

namespace {

// Block requests start 0A 05; a descriptor request starts with its length, 22 or more.
kavcap::Format formatOfRequest(const QByteArray& frame) {
    return frame.size() >= 2 && quint8(frame[0]) == 0x0A && quint8(frame[1]) == 0x05 ? kavcap::Format::Block
                                                                                      : kavcap::Format::Descriptor;
}

}  // namespace

CaptureTap::CaptureTap(kavcap::CaptureWriter& writer, std::function<void(const QString&)> onFailure)
    : writer_(writer), onFailure_(std::move(onFailure)) {}

CaptureTap::LinkBytes& CaptureTap::linkBytes(const QString& link) {
    auto it = links_.find(link);
    if (it == links_.end()) {
        it = links_.insert(link, LinkBytes());
        it->channel = quint16(links_.size() - 1);
    }
    return *it;
}

void CaptureTap::wrote(bool ok) {
    if (ok || failed_) return;
    failed_ = true;
    if (onFailure_) onFailure_(writer_.errorString());
}

void CaptureTap::received(const QString& link, const char* data, int size) {
    QMutexLocker locker(&lock_);
    if (failed_) return;
    LinkBytes& l = linkBytes(link);
    l.requests.append(data, size);
    while (!l.requests.isEmpty() && !failed_) {
        const FrameProbe probe = probeRequest(l.requests.constData(), l.requests.size());
        if (probe.status == FrameProbe::NeedMore) break;
        if (probe.status == FrameProbe::Garbage) {
            l.requests.remove(0, 1);
            continue;
        }
        const QByteArray frame = l.requests.left(probe.length);
        l.requests.remove(0, probe.length);
        l.format = formatOfRequest(frame);
        wrote(writer_.writeRequest(l.format, frame, l.channel));
    }
    // A request is at most 255 bytes; anything longer waiting is no request.
    if (l.requests.size() > 4096) l.requests.clear();
}

void CaptureTap::sent(const QString& link, const char* data, int size) {
    QMutexLocker locker(&lock_);
    if (failed_) return;
    LinkBytes& l = linkBytes(link);
    l.replies.append(data, size);
    while (l.replies.size() >= ReplyLength && !failed_) {
        wrote(writer_.writeReply(l.format, l.replies.left(ReplyLength), l.channel));
        l.replies.remove(0, ReplyLength);
    }
}

}  // namespace kavsim

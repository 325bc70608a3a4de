/*
 * Writes the requests and replies of the links to one capture file, under a lock that guards the
 * channel table, the writer and the failure flag.
 */
#include "sim_capture.h"

#include <QtCore/QMutexLocker>

namespace kavsim {

namespace {

// The session cuts only requests of a format, so their first byte tells which.
kavcap::Format formatOfRequest(const char* data, int size) {
    // Block stands in for an empty request, which has no first byte to ask.
    kavrel::wire::Format format = kavrel::wire::Format::block;
    if (size > 0) kavrel::wire::formatOfFirstByte(quint8(data[0]), &format);
    return kavcap::formatOf(format);
}

}  // namespace

CaptureTap::CaptureTap(kavcap::CaptureWriter& writer, std::function<void(const QString&)> onFailure)
    : writer_(writer), onFailure_(std::move(onFailure)) {}

quint16 CaptureTap::channel(const QString& link) {
    auto it = channels_.find(link);
    // The size is taken before the insertion, so the links get 0, 1, 2 and so on.
    if (it == channels_.end()) it = channels_.insert(link, quint16(channels_.size()));
    return *it;
}

// Runs with the lock held, so onFailure must not call back into the tap: the mutex is not
// recursive.
void CaptureTap::wrote(bool ok) {
    if (ok || failed_) return;
    failed_ = true;
    if (onFailure_) onFailure_(writer_.errorString());
}

void CaptureTap::request(const QString& link, const char* data, int size) {
    QMutexLocker locker(&lock_);
    if (failed_) return;
    wrote(writer_.writeRequest(formatOfRequest(data, size), QByteArray(data, size), channel(link)));
}

void CaptureTap::reply(const QString& link, const QByteArray& frame, const QByteArray& request) {
    QMutexLocker locker(&lock_);
    if (failed_) return;
    wrote(writer_.writeReply(formatOfRequest(request.constData(), request.size()), frame, channel(link)));
}

}  // namespace kavsim

// A capture file of everything the simulator's links carry (kavrel-sim --capture FILE): each
// request and each reply as a record of the project's capture format, which the Wireshark
// dissector reads, so that a serial line can be looked at as well as TCP.
#ifndef KAVREL_SIM_CAPTURE_H
#define KAVREL_SIM_CAPTURE_H

#include "capture_writer.h"
#include "sim_servers.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>

#include <functional>

namespace kavsim {

// Records each request as the simulator cut it from its link, and each reply frame as it was
// sent, once its last byte went out: whole, or as one record flagged incomplete when a fault
// cut it short (the next reply is a record of its own), in the format of the request it went
// out for. Each link is a channel of its own, numbered in the order the links first carried
// frames.
class CaptureTap : public FrameTap {
public:
    // `onFailure` is called once, with the writer's message, when a write fails; the
    // capture then stops and the links go on.
    CaptureTap(kavcap::CaptureWriter& writer, std::function<void(const QString&)> onFailure);

    void request(const QString& link, const char* data, int size) override;
    void reply(const QString& link, const QByteArray& frame, const QByteArray& request) override;

private:
    quint16 channel(const QString& link);
    void wrote(bool ok);

    QMutex lock_;
    kavcap::CaptureWriter& writer_;
    std::function<void(const QString&)> onFailure_;
    QHash<QString, quint16> channels_;
    bool failed_ = false;
};

}  // namespace kavsim

#endif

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

// Cuts the bytes of each link into frames: requests by their first bytes, as the simulator
// parses them (bytes that start no request are left out); replies 64 bytes at a time, in the
// format of the link's last request. Each link is a channel of its own, numbered in the order
// the links first carried bytes. A reply cut short by a fault runs into the next one in the
// byte stream, so the capture shows what the wire carried, not where a reply was meant to end.
class CaptureTap : public FrameTap {
public:
    // `onFailure` is called once, with the writer's message, when a write fails; the
    // capture then stops and the links go on.
    CaptureTap(kavcap::CaptureWriter& writer, std::function<void(const QString&)> onFailure);

    void received(const QString& link, const char* data, int size) override;
    void sent(const QString& link, const char* data, int size) override;

private:
    struct LinkBytes {
        quint16 channel = 0;
        QByteArray requests, replies;  // bytes not yet cut into frames
        kavcap::Format format = kavcap::Format::Block;
    };
    LinkBytes& linkBytes(const QString& link);
    void wrote(bool ok);

    QMutex lock_;
    kavcap::CaptureWriter& writer_;
    std::function<void(const QString&)> onFailure_;
    QHash<QString, LinkBytes> links_;
    bool failed_ = false;
};

}  // namespace kavsim

#endif

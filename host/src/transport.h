// The links the host library has built in: TCP and a serial device. Each sends one request and
// collects what comes back under the reply time-out, with blocking I/O on the exchange thread.
#ifndef KAVREL_HOST_TRANSPORT_H
#define KAVREL_HOST_TRANSPORT_H

#include "kavrel_host.h"

#include <memory>

namespace kavrel {

std::unique_ptr<Transport> makeTcpTransport(const QString& host, quint16 port, int connectTimeoutMs);
std::unique_ptr<Transport> makeSerialTransport(const SerialSettings& settings);

}  // namespace kavrel

#endif

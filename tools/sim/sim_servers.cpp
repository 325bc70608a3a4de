#include "sim_servers.h"

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtNetwork/QTcpSocket>
#include <QtSerialPort/QSerialPort>

namespace kavsim {

void sendDelivery(QIODevice* device, const Delivery& d) {
    if (d.bytes.isEmpty()) return;
    if (d.delayMs == 0 && d.pieces.size() == 1) {
        device->write(d.bytes);
        return;
    }
    int offset = 0;
    int delay = d.delayMs;
    for (int size : d.pieces) {
        const QByteArray piece = d.bytes.mid(offset, size);
        offset += size;
        // The device is the timer's context: a piece due after it is gone is never sent.
        QTimer::singleShot(delay, device, [device, piece] { device->write(piece); });
        delay += d.gapMs;
    }
}

namespace {

// One accepted TCP connection: its session and its silence timer live as long as the socket.
void serveSocket(Simulator& sim, QTcpSocket* socket, int silenceMs) {
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto* session = new StreamSession(sim);
    auto* silence = new QTimer(socket);
    silence->setSingleShot(true);
    silence->setInterval(silenceMs);
    QObject::connect(silence, &QTimer::timeout, socket, [session, silenceMs] { session->dropPartial(silenceMs); });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, session, silence] {
        for (const Delivery& d : session->feed(socket->readAll())) sendDelivery(socket, d);
        if (session->pendingBytes())
            silence->start();
        else
            silence->stop();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QObject::destroyed, [session] { delete session; });
}

}  // namespace

SimTcpServer::SimTcpServer(Simulator& sim, int silenceMs) : sim_(sim), silenceMs_(silenceMs) {
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { accept(); });
}

SimTcpServer::~SimTcpServer() = default;

bool SimTcpServer::listen(const QHostAddress& address, quint16 port, QString* error) {
    if (server_.listen(address, port)) return true;
    *error = QStringLiteral("cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(server_.errorString());
    return false;
}

void SimTcpServer::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++connections_;
        serveSocket(sim_, socket, silenceMs_);
    }
}

SimSerialServer::SimSerialServer(Simulator& sim, int silenceMs) : sim_(sim), silenceMs_(silenceMs) {
    silence_.setSingleShot(true);
    silence_.setInterval(silenceMs_);
}

SimSerialServer::~SimSerialServer() = default;

bool SimSerialServer::open(const QString& device, qint32 baud, QString* error) {
    port_.reset(new QSerialPort(device));
    if (!port_->open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open serial device %1: %2").arg(device, port_->errorString());
        return false;
    }
    if (!port_->setBaudRate(baud) || !port_->setDataBits(QSerialPort::Data8) ||
        !port_->setParity(QSerialPort::NoParity) || !port_->setStopBits(QSerialPort::OneStop) ||
        !port_->setFlowControl(QSerialPort::NoFlowControl)) {
        *error = QStringLiteral("cannot set up serial device %1 (%2 baud, 8N1): %3")
                     .arg(device).arg(baud).arg(port_->errorString());
        return false;
    }
    session_.reset(new StreamSession(sim_));
    QSerialPort* port = port_.get();
    StreamSession* session = session_.get();
    QObject::connect(&silence_, &QTimer::timeout, port, [this, session] { session->dropPartial(silenceMs_); });
    QObject::connect(port, &QSerialPort::readyRead, port, [this, port, session] {
        for (const Delivery& d : session->feed(port->readAll())) sendDelivery(port, d);
        if (session->pendingBytes())
            silence_.start();
        else
            silence_.stop();
    });
    return true;
}

ProcessClock::ProcessClock(Simulator& sim, int periodMs) {
    if (periodMs <= 0) return;
    QObject::connect(&timer_, &QTimer::timeout, [&sim] { sim.tick(); });
    timer_.start(periodMs);
}

SimServerThread::SimServerThread(Simulator& sim, const Link& link) : sim_(sim), link_(link) {}

SimServerThread::~SimServerThread() { stop(); }

bool SimServerThread::startServing(QString* error) {
    start();
    ready_.acquire();
    if (!error_.isEmpty()) {
        wait();
        *error = error_;
        return false;
    }
    return true;
}

void SimServerThread::stop() {
    if (!isRunning()) return;
    quit();
    wait();
}

void SimServerThread::run() {
    ProcessClock clock(sim_, link_.tickMs);
    std::unique_ptr<SimTcpServer> tcp;
    std::unique_ptr<SimSerialServer> serial;
    QString error;
    if (link_.serialDevice.isEmpty()) {
        tcp.reset(new SimTcpServer(sim_));
        if (tcp->listen(QHostAddress(link_.tcpHost), link_.tcpPort, &error)) port_ = tcp->port();
    } else {
        serial.reset(new SimSerialServer(sim_));
        serial->open(link_.serialDevice, link_.baud, &error);
    }
    error_ = error;
    ready_.release();
    if (error.isEmpty()) exec();
}

}  // namespace kavsim

// A relay between two pseudo-terminals, for tests of serial links.
#ifndef KAVREL_TESTS_PTY_RELAY_H
#define KAVREL_TESTS_PTY_RELAY_H

#include <QtCore/QString>

#include <mutex>
#include <thread>

#include <termios.h>

namespace tooltest {

// Copies bytes both ways between two pseudo-terminal masters, so that the host tool and the
// simulator each open a slave as a serial device.
//
// As a serial line (`Line::Framed`) it also does what a line does when the two ends are set
// up differently: while the two slaves differ in speed, data bits, parity or stop bits, every
// byte crosses garbled (its bits inverted), as a receiver that expects another framing reads
// it. (Linux keeps a pseudo-terminal at 8 data bits without parity whatever is asked, so of
// these only the speed and the stop bits can differ here.)
class PtyRelay {
public:
    enum class Line { Plain, Framed };
    explicit PtyRelay(Line line = Line::Plain);
    ~PtyRelay();
    bool ok() const { return ok_; }
    QString hostSide() const { return hostName_; }  // the slave the host tool opens
    QString simSide() const { return simName_; }    // the slave the simulator opens

    // Framed: the settings of the host's slave when bytes last crossed (false before any did).
    bool hostSettings(termios* settings) const;

private:
    void pump();
    bool sameFraming();
    int hostMaster_ = -1, hostSlave_ = -1, simMaster_ = -1, simSlave_ = -1;
    int stopPipe_[2] = {-1, -1};
    QString hostName_, simName_;
    bool ok_ = false;
    const bool framed_;
    mutable std::mutex lock_;
    termios hostSettings_{};
    bool sawHost_ = false;
    std::thread thread_;
};

}  // namespace tooltest

#endif

// A relay between two pseudo-terminals, for tests of serial links.
#ifndef KAVREL_TESTS_PTY_RELAY_H
#define KAVREL_TESTS_PTY_RELAY_H

#include <QtCore/QString>

#include <thread>

namespace tooltest {

// Copies bytes both ways between two pseudo-terminal masters, so that the host tool and the
// simulator each open a slave as a serial device.
class PtyRelay {
public:
    PtyRelay();
    ~PtyRelay();
    bool ok() const { return ok_; }
    QString hostSide() const { return hostName_; }  // the slave the host tool opens
    QString simSide() const { return simName_; }    // the slave the simulator opens

private:
    void pump();
    int hostMaster_ = -1, hostSlave_ = -1, simMaster_ = -1, simSlave_ = -1;
    int stopPipe_[2] = {-1, -1};
    QString hostName_, simName_;
    bool ok_ = false;
    std::thread thread_;
};

}  // namespace tooltest

#endif

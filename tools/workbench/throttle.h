// Coalesced repaints: poke() as often as changes come, and the action runs at most once per
// interval, `interval` after the first poke that found it idle. A view that is poked for
// every delivery of a link at full speed thus repaints a few times a second.
#ifndef KAVREL_WORKBENCH_THROTTLE_H
#define KAVREL_WORKBENCH_THROTTLE_H

#include <QtCore/QTimer>

#include <functional>

namespace kwb {

class Throttle {
public:
    Throttle(int intervalMs, std::function<void()> action) : action_(std::move(action)) {
        timer_.setSingleShot(true);
        timer_.setInterval(intervalMs);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            ++runs_;
            action_();
        });
    }
    void poke() {
        if (!timer_.isActive()) timer_.start();
    }
    // Runs the action now if a run is due (for a final repaint, or a test).
    void flush() {
        if (!timer_.isActive()) return;
        timer_.stop();
        ++runs_;
        action_();
    }
    bool pending() const { return timer_.isActive(); }
    int intervalMs() const { return timer_.interval(); }
    qint64 runs() const { return runs_; }

private:
    std::function<void()> action_;
    QTimer timer_;
    qint64 runs_ = 0;
};

}  // namespace kwb

#endif

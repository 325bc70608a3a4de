// A lock for state that is held for a few hundred nanoseconds at most (a register store copy):
// taking it free costs one atomic exchange and giving it back a plain store. A waiter that
// finds it taken spins briefly, then yields its time slice.
#ifndef KAVREL_ENGINE_SPIN_LOCK_H
#define KAVREL_ENGINE_SPIN_LOCK_H

#include <atomic>
#include <thread>

namespace kavrel::engine {

class SpinLock {
public:
    void lock() {
        for (int spins = 0; taken_.exchange(true, std::memory_order_acquire); ++spins) {
            while (taken_.load(std::memory_order_relaxed)) {
                if (++spins > 64) std::this_thread::yield();
            }
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

}  // namespace kavrel::engine

#endif

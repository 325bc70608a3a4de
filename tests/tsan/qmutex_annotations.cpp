// QMutex made visible to ThreadSanitizer.
//
// Qt Core is not built with ThreadSanitizer, so the sanitizer never sees QMutex::lock()
// and QMutex::unlock() happen: to it every access that a QMutex guards looks unguarded, and
// it reports each as a race. This file is linked into every test program of the
// ThreadSanitizer build (tests/CMakeLists.txt, KAVREL_TSAN). It defines QMutex's out-of-line
// members in the program itself, which the programs export (-rdynamic): a program's own
// definitions take precedence over those of the shared libraries it loads, so the library
// under test, loaded with dlopen, calls these too. Each one runs Qt's own implementation
// (found with dlsym(RTLD_NEXT)) between the sanitizer's mutex annotations, which tell it
// that a lock was taken or released.
//
// Qt's calls of its own mutexes inside Qt Core stay invisible (the library binds them
// within itself); suppressions.txt names the reports that come only from there.
#include <QtCore/QMutex>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename F>
F qtOwn(const char* name) {
    void* f = dlvsym(RTLD_NEXT, name, "Qt_5");
    if (!f) f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::fprintf(stderr, "qmutex_annotations: Qt Core has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

using Member = void (*)(QMutex*);
using TryLock = bool (*)(QMutex*, int);
using Construct = void (*)(QMutex*, QMutex::RecursionMode);

}  // namespace

QMutex::QMutex(RecursionMode mode) {
    static const Construct construct = qtOwn<Construct>("_ZN6QMutexC1ENS_13RecursionModeE");
    construct(this, mode);
    __tsan_mutex_create(this, mode == Recursive ? __tsan_mutex_write_reentrant : 0);
}

QMutex::~QMutex() {
    static const Member destroy = qtOwn<Member>("_ZN6QMutexD1Ev");
    __tsan_mutex_destroy(this, 0);
    destroy(this);
}

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT {
    static const Member lock = qtOwn<Member>("_ZN6QMutex4lockEv");
    __tsan_mutex_pre_lock(this, 0);
    lock(this);
    __tsan_mutex_post_lock(this, 0, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    static const TryLock tryLock = qtOwn<TryLock>("_ZN6QMutex7tryLockEi");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
    const bool locked = tryLock(this, timeout);
    __tsan_mutex_post_lock(this, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

void QMutex::unlock() noexcept {
    static const Member unlock = qtOwn<Member>("_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    unlock(this);
    __tsan_mutex_post_unlock(this, 0);
}

// The sanitizer's options for every test program: stop at the first report, and leave out
// the reports that suppressions.txt names (races inside Qt Core alone).
extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" KAVREL_TSAN_SUPPRESSIONS;
}

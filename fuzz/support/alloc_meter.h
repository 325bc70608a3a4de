// Measures what one call allocates, through the sanitizer's allocation hooks: the most
// bytes held at once during the call above what was held when it began. Without a
// sanitizer (the plain builds that replay the corpus) nothing is measured.
#ifndef KAVREL_FUZZ_ALLOC_METER_H
#define KAVREL_FUZZ_ALLOC_METER_H

#include "support/fail.h"

#include <atomic>
#include <cstddef>

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                              void (*)(const volatile void*)) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));
}

namespace fuzzhost {

class AllocMeter {
public:
    // Bytes that a call may hold at once: a fixed allowance, a share for each unit of work
    // that its arguments ask for (a word or bit to read or write, a request to queue, a
    // payload byte to decode), and a smaller share for each unit that the calls before it
    // in the same input asked for, since a list or index that grows by one entry may move
    // all its entries. Far above what any call needs; far below what an unbounded one takes.
    static constexpr long long allowance = 1 << 20;
    static constexpr long long perUnit = 512;
    static constexpr long long perHeldUnit = 64;

    // A new input: nothing held yet.
    static void reset() { held() = 0; }

    // Runs `call` and fails when it held more than the budget of `units` at once.
    template <typename F>
    static auto measure(const char* what, long long units, F&& call) {
        if (units < 0) units = 0;
        Scope scope(what, allowance + perUnit * units + perHeldUnit * held());
        held() += units;
        return call();
    }

private:
    struct Scope {
        Scope(const char* what, long long budget) : what_(what), budget_(budget) {
            if (!install()) return;
            live().store(0, std::memory_order_relaxed);
            peak().store(0, std::memory_order_relaxed);
            armed().store(true, std::memory_order_release);
        }
        ~Scope() {
            armed().store(false, std::memory_order_release);
            const long long held = peak().load(std::memory_order_relaxed);
            if (held > budget_)
                fail("%s held %lld bytes at once, more than its bound of %lld", what_, held, budget_);
        }
        const char* what_;
        long long budget_;
    };

    static long long& held() {
        static long long h = 0;
        return h;
    }
    static std::atomic<bool>& armed() {
        static std::atomic<bool> a{false};
        return a;
    }
    static std::atomic<long long>& live() {
        static std::atomic<long long> l{0};
        return l;
    }
    static std::atomic<long long>& peak() {
        static std::atomic<long long> p{0};
        return p;
    }
    static void onMalloc(const volatile void*, size_t size) {
        if (!armed().load(std::memory_order_acquire)) return;
        const long long now = live().fetch_add(static_cast<long long>(size), std::memory_order_relaxed) + static_cast<long long>(size);
        long long seen = peak().load(std::memory_order_relaxed);
        while (now > seen && !peak().compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
    }
    static void onFree(const volatile void* p) {
        if (!armed().load(std::memory_order_acquire)) return;
        live().fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
    }
    static bool install() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks &&
                                      __sanitizer_get_allocated_size &&
                                      __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
        return installed;
    }
};

}  // namespace fuzzhost

#endif

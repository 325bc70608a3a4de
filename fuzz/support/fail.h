// How a fuzz target reports a broken invariant: a line that says what broke, then abort(),
// which libFuzzer takes as a crash and answers by saving the input.
#ifndef KAVREL_FUZZ_FAIL_H
#define KAVREL_FUZZ_FAIL_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace fuzzhost {

[[noreturn]] inline void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("invariant broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) fail("%s", what);
}

}  // namespace fuzzhost

#endif

// Coverage of a library that is loaded and unloaded for every input.
//
// libFuzzer keeps the address of every module's counters from the moment the module is
// loaded and reads and clears them between inputs, so a module that is unloaded (and comes
// back at another address) would leave it pointing at unmapped memory. The library is
// therefore instrumented with one flag per edge instead (-fsanitize-coverage=inline-bool-flag,
// which libFuzzer does not take over), and its module constructor hands the flags to
// __sanitizer_cov_bool_flag_init below on each load. After each input the flags are copied
// into libFuzzer's extra counters, which live in this program and stay where they are.
//
// The sanitizer keeps a record of every global variable of every load for good, about
// 17 KB for each load of the library; the targets that load it per input leave globals
// unchecked (report_globals=0), so that a long run does not grow without end. The plain
// and sanitizer tests check the library's globals.
#include "support/loaded_library.h"

#include <cstddef>
#include <cstdint>

#if defined(KAVREL_FUZZ_ENGINE)

namespace {

bool* flagsBegin = nullptr;
bool* flagsEnd = nullptr;

// Edges beyond this number share counters; the library has a few thousand.
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t extraCounters[1 << 16];

}  // namespace

extern "C" void __sanitizer_cov_bool_flag_init(bool* begin, bool* end) {
    flagsBegin = begin;
    flagsEnd = end;
}

extern "C" const char* __asan_default_options() { return "report_globals=0"; }

namespace fuzzhost {

void takeLibraryCoverage() {
    for (bool* f = flagsBegin; f < flagsEnd; ++f)
        if (*f) extraCounters[size_t(f - flagsBegin) % sizeof extraCounters] = 1;
    flagsBegin = flagsEnd = nullptr;
}

}  // namespace fuzzhost

#else  // replaying inputs without libFuzzer: no coverage to hand over

void fuzzhost::takeLibraryCoverage() {}

#endif

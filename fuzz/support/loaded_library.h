// The built library, loaded for one input as a host loads it (dlopen, then the exported
// functions by name) and unloaded when the input is done: every input meets the library
// as it is right after load, and a crash at unload shows up with the input that led to it.
#ifndef KAVREL_FUZZ_LOADED_LIBRARY_H
#define KAVREL_FUZZ_LOADED_LIBRARY_H

#include "support/fail.h"
#include "support/library.h"  // tests/support: the exported functions, resolved by name

namespace fuzzhost {

// Called after every input, before the library is unloaded: hands its coverage to libFuzzer
// (support/library_coverage.cpp; nothing in the builds that only replay inputs).
void takeLibraryCoverage();

class LoadedLibrary : public testhost::Api {
public:
    LoadedLibrary() {
        handle_ = dlopen(KAVREL_LINK_PATH, RTLD_LAZY | RTLD_LOCAL);
        if (!handle_) fail("cannot load %s: %s", KAVREL_LINK_PATH, dlerror());
        if (const char* missing = testhost::resolveExports(handle_, *this))
            fail("%s does not export %s", KAVREL_LINK_PATH, missing);
    }
    ~LoadedLibrary() {
        takeLibraryCoverage();
        dlclose(handle_);
        // A library that stays loaded would carry its state into the next input.
        if (void* still = dlopen(KAVREL_LINK_PATH, RTLD_LAZY | RTLD_NOLOAD)) {
            dlclose(still);
            fail("%s stays loaded after dlclose", KAVREL_LINK_PATH);
        }
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

private:
    void* handle_ = nullptr;
};

}  // namespace fuzzhost

#endif

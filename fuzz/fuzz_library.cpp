// libFuzzer target: arbitrary operation sequences against a fresh driver object.
#include "ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzops::run(data, size);
    return 0;
}

// kavrel.dll holds the engine part only: the links run on the host library, whose transports
// are POSIX (docs/windows.md). Each function of the link part is there all the same, so that a
// program or a binding finds every name, and answers KAVREL_E_UNSUPPORTED.
#include "boundary.h"

using namespace kavrel::capi;

namespace {

// Every exported function below ends here, so the error code and the message text are kept in one
// place. The result is whatever fail() returns for KAVREL_E_UNSUPPORTED.
int unsupported() {
    return fail(KAVREL_E_UNSUPPORTED, "links and tag files are not part of this build of the library (the engine is)");
}

}  // namespace

extern "C" {

// The parameters are unnamed because no body looks at them: a null handle gets the same answer as
// a valid one. This function takes an engine, not a link, yet it is refused too, and the engine
// gains no tags from the call.
int kavrel_engine_add_tag_file(kavrel_engine*, const char*) { return unsupported(); }
int kavrel_link_config_init(kavrel_link_config*, int32_t) { return unsupported(); }
// Nothing is stored through the last parameter, so the caller's link pointer keeps its old value
// and must not be used after this error.
int kavrel_link_create(const kavrel_settings*, const kavrel_link_config*, kavrel_link**) { return unsupported(); }
int kavrel_link_free(kavrel_link*) { return unsupported(); }
int kavrel_link_add_tag(kavrel_link*, const kavrel_tag*) { return unsupported(); }
// Outputs stay untouched here and in the readers below; callers must check the result before using
// a count or a buffer.
int kavrel_link_tag_count(kavrel_link*, int32_t*) { return unsupported(); }
int kavrel_link_tag(kavrel_link*, int32_t, kavrel_tag*) { return unsupported(); }
int kavrel_link_tag_index(kavrel_link*, const char*, int32_t*) { return unsupported(); }
int kavrel_link_start(kavrel_link*) { return unsupported(); }
int kavrel_link_stop(kavrel_link*) { return unsupported(); }
int kavrel_link_state(kavrel_link*, int32_t*, char*, int32_t) { return unsupported(); }
int kavrel_link_read_int(kavrel_link*, const char*, int64_t*, int32_t, int32_t*, kavrel_value_info*) { return unsupported(); }
int kavrel_link_read_float(kavrel_link*, const char*, double*, int32_t, int32_t*, kavrel_value_info*) { return unsupported(); }
int kavrel_link_read_text(kavrel_link*, const char*, char*, int32_t, int32_t*, kavrel_value_info*) { return unsupported(); }
int kavrel_link_read_bytes(kavrel_link*, const char*, uint8_t*, int32_t, int32_t*, kavrel_value_info*) { return unsupported(); }
// No write is queued and the int64_t output is not set, so there is nothing to pass on to
// kavrel_link_report.
int kavrel_link_write_int(kavrel_link*, const char*, const int64_t*, int32_t, const kavrel_write_options*, int64_t*) {
    return unsupported();
}
int kavrel_link_write_float(kavrel_link*, const char*, const double*, int32_t, const kavrel_write_options*, int64_t*) {
    return unsupported();
}
int kavrel_link_write_text(kavrel_link*, const char*, const char*, int32_t, const kavrel_write_options*, int64_t*) {
    return unsupported();
}
int kavrel_link_write_bytes(kavrel_link*, const char*, const uint8_t*, int32_t, const kavrel_write_options*, int64_t*) {
    return unsupported();
}
int kavrel_link_report(kavrel_link*, int64_t, kavrel_report*) { return unsupported(); }
int kavrel_link_statistics(kavrel_link*, kavrel_statistics*) { return unsupported(); }
int kavrel_link_next_event(kavrel_link*, kavrel_event*) { return unsupported(); }
// Returns at once whatever the int32_t holds, so a loop that relies on this call to pause would
// spin.
int kavrel_link_wait_event(kavrel_link*, kavrel_event*, int32_t) { return unsupported(); }

}  // extern "C"

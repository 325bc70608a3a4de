/*
 * Hands C callers the version text built into the library.
 */
#include "kavrel_version.h"

extern "C" const char* kavrel_version(void) { return KAVREL_VERSION_TEXT; }

/* The version of the kavrel library, as a C function: the first entry of its export list. */
#ifndef KAVREL_VERSION_H
#define KAVREL_VERSION_H

#include "kavrel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version as text, "major.minor.patch"; static storage, never null. Any thread. */
KAVREL_API const char* kavrel_version(void);

#ifdef __cplusplus
}
#endif

#endif

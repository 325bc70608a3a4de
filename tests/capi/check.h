/* The checks of the C interface's tests: each prints its line and counts failures; the
 * program's status is the count. */
#ifndef KAVREL_TESTS_CAPI_CHECK_H
#define KAVREL_TESTS_CAPI_CHECK_H

#include "kavrel.h"

#include <stdio.h>

/* Being static, the count belongs to the one source file that includes this header; a second file
   in the same program would count apart. */
static int failures = 0;

/* The loop that runs once makes the macro a single statement, so it can stand in an if without
   braces. A failure is counted and the test goes on, so later checks may fail as a consequence of
   the first one printed. */
#define CHECK(ok, what)                                                                 \
    do {                                                                                \
        if (ok) {                                                                       \
            printf("ok: %s\n", what);                                                   \
        } else {                                                                        \
            printf("FAILED: %s (%s:%d; last error: %s)\n", what, __FILE__, __LINE__,    \
                   kavrel_last_error());                                                \
            ++failures;                                                                 \
        }                                                                               \
    } while (0)

/* A call's result code is the one expected. */
#define EXPECT(code, call)                                                              \
    do {                                                                                \
        const int got_ = (call);                                                        \
        if (got_ != (code)) {                                                           \
            printf("FAILED: %s gave %d (%s), not %d (%s:%d; last error: %s)\n", #call,  \
                   got_, kavrel_result_text(got_), (int)(code), __FILE__, __LINE__,      \
                   kavrel_last_error());                                                \
            ++failures;                                                                 \
        }                                                                               \
    } while (0)

/* Any number of failures gives status 1. Linux hands only the low 8 bits of a status to the
   parent, so a count of 256 returned as it is would read as 0. */
static int finish(void) {
    printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}

#endif

/* kavrel.dll as a C program on Windows uses it: called through its import library, and
 * found by name with LoadLibrary and GetProcAddress, which fails when the DLL needs a DLL
 * that is not there or lacks the name in its export table. */
#include "kavrel.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

typedef const char* (*VersionFunction)(void);

static int failures = 0;

static void check(int ok, const char* what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

int main(void) {
    HMODULE dll;
    VersionFunction byName;

    check(strcmp(kavrel_version(), KAVREL_EXPECTED_VERSION) == 0, "the import library's kavrel_version gives the version");

    dll = LoadLibraryA("kavrel.dll");
    check(dll != NULL, "LoadLibrary loads kavrel.dll from beside the program");
    if (dll == NULL) return 1;
    byName = (VersionFunction)(void (*)(void))GetProcAddress(dll, "kavrel_version");
    check(byName != NULL && strcmp(byName(), KAVREL_EXPECTED_VERSION) == 0, "GetProcAddress finds kavrel_version");
    check(FreeLibrary(dll) != 0, "FreeLibrary");
    return failures == 0 ? 0 : 1;
}

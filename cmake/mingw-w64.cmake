# Cross build for 64-bit Windows with Debian's mingw-w64 compilers of the posix thread model
# (g++-mingw-w64-x86-64-posix), so that std::thread and std::mutex work. Without Qt for
# Windows only the protocol core builds:
#   cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DKAVREL_CORE_ONLY=ON
# The test programs run under wine (Debian's wine64) when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAVREL_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVREL_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVREL_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVREL_MINGW_TARGET}-windres)

# Libraries, headers and packages come from the Windows tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVREL_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime (libstdc++, libgcc, winpthreads) is linked in, so that every program
# and DLL of the build needs nothing but Windows' own DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

# Debian keeps the 64-bit loader out of PATH when the wine package itself is not installed.
find_program(KAVREL_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine)
if(KAVREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVREL_WINE})
endif()

# The Debian package, made by CPack from the install rules:
#   cmake --build build && (cd build && cpack -G DEB)
# It installs under /usr exactly what `cmake --install` installs, and depends on the
# packages that dpkg-shlibdeps finds for the library and the tools.
set(KAVREL_PACKAGE_CONTACT "KAVREL_LINK maintainers <maintainers@kavrel-link.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME kavrel-link)
set(CPACK_PACKAGE_VENDOR "KAVREL_LINK")
set(CPACK_PACKAGE_CONTACT "${KAVREL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A sans-I/O driver library that a Qt 5 host loads: it builds request frames, checks\n"
    "and decodes replies, keeps a register image and the request queues. With its header,\n"
    "CMake package and pkg-config file, the controller simulator kavrel-sim and the poll\n"
    "tool kavrel-poll.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)  # as Debian ships binaries

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that packages built against this one depend on it by the SONAME.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Building a host against the header needs Qt's development files.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qtbase5-dev")

include(CPack)

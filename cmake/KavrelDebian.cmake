# The Debian packages, made by CPack from the install rules, one for each component of
# cmake/KavrelPackage.cmake:
#   cmake --build build && (cd build && cpack -G DEB)
# Configured for the prefix /usr they install there exactly what `cmake --install` installs.
# Each depends on the packages that dpkg-shlibdeps finds for its programs and libraries, and
# on the packages of this project it needs, at this very version. The runtime libraries are
# named by their SONAMEs and carry a shlibs file, so that packages built against them depend
# on them by the SONAME; the dpkg trigger runs ldconfig after they are installed or removed.
set(CPACK_PACKAGE_NAME kavrel-link${KAVREL_VARIANT})
set(CPACK_PACKAGE_VENDOR "KAVREL_LINK")
set(CPACK_PACKAGE_CONTACT "${KAVREL_PACKAGE_CONTACT}")
# Each package has a synopsis of its own, the first line of its description: no common one
# is put before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)  # as Debian ships binaries

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link the host library of this build, which dpkg-shlibdeps finds here; the
# dependency on its package comes from the components' own (below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file for each package that holds a shared library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

get_cmake_property(kavrel_used_components COMPONENTS)
set(CPACK_COMPONENTS_ALL "")
foreach(component IN LISTS KAVREL_COMPONENTS)
  if(component IN_LIST kavrel_used_components)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
  endif()
endforeach()

# kavrel_deb(<component> SECTION <section> SUMMARY <line> DESCRIPTION <text>
#            [DEPENDS <component>...] [EXTRA_DEPENDS <Debian dependency>...]
#            [SUGGESTS <Debian dependency>...] [ENHANCES <package>...] [LIBRARY])
# DEPENDS names components of this project (an exact-version dependency), EXTRA_DEPENDS
# other packages that dpkg-shlibdeps cannot find (Qt's headers for the -dev package). A
# LIBRARY package activates the ldconfig trigger. The description's lines are wrapped by
# CPack: a line of its own for each line given, an empty one between paragraphs.
function(kavrel_deb component)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LIBRARY" "SECTION;SUMMARY;DESCRIPTION"
                        "DEPENDS;EXTRA_DEPENDS;SUGGESTS;ENHANCES")
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${KAVREL_PACKAGE_${component}} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${arg_SECTION} PARENT_SCOPE)
  set(CPACK_COMPONENT_${c}_DESCRIPTION "${arg_SUMMARY}\n${arg_DESCRIPTION}" PARENT_SCOPE)
  set(deps "")
  foreach(d IN LISTS arg_DEPENDS)
    if(d IN_LIST CPACK_COMPONENTS_ALL)
      list(APPEND deps ${d})
    endif()
  endforeach()
  set(CPACK_COMPONENT_${c}_DEPENDS ${deps} PARENT_SCOPE)
  list(JOIN arg_EXTRA_DEPENDS ", " extra)
  set(CPACK_DEBIAN_${c}_PACKAGE_DEPENDS "${extra}" PARENT_SCOPE)
  list(JOIN arg_SUGGESTS ", " suggests)
  set(CPACK_DEBIAN_${c}_PACKAGE_SUGGESTS "${suggests}" PARENT_SCOPE)
  list(JOIN arg_ENHANCES ", " enhances)
  set(CPACK_DEBIAN_${c}_PACKAGE_ENHANCES "${enhances}" PARENT_SCOPE)
  if(arg_LIBRARY)
    set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers PARENT_SCOPE)
  endif()
endfunction()

set(kavrel_driver_text "A sans-I/O driver library that a Qt ${KAVREL_QT} host loads by name: it builds request
frames, checks and decodes replies, and keeps a register image and the request
queues, while the host owns the link and the timing.")
# The Qt 6 variant's packages say so in their synopses, and install beside the Qt 5 ones.
if(KAVREL_VARIANT)
  set(kavrel_on_qt " (Qt 6)")
  string(APPEND kavrel_driver_text "

This is the Qt 6 variant, for Qt 6 hosts; it installs beside the Qt 5
build, whose packages also hold the tools.")
else()
  set(kavrel_on_qt "")
endif()

kavrel_deb(driver LIBRARY SECTION libs
  SUMMARY "communication driver for programmable logic controllers${kavrel_on_qt}"
  DESCRIPTION "${kavrel_driver_text}

This package holds the driver libKAVREL_LINK${KAVREL_VARIANT}.so.1, with the name
libKAVREL_LINK${KAVREL_VARIANT}.so under which hosts load it.")
kavrel_deb(host LIBRARY SECTION libs DEPENDS driver
  SUMMARY "host library of the KAVREL_LINK driver for Qt applications${kavrel_on_qt}"
  DESCRIPTION "The host side of the KAVREL_LINK driver written once: a Qt object that
runs a link over TCP, a serial device or a simulator in the process, the
exchange loop on a thread of its own, reconnects, the tags in their data
types, and one report for every write.")
kavrel_deb(capi LIBRARY SECTION libs DEPENDS host
  SUMMARY "C interface of the KAVREL_LINK driver"
  DESCRIPTION "The protocol core of KAVREL_LINK for any language with a C foreign-function
interface: an engine without I/O for a host that owns its link, and a ready
link over TCP, a serial device or a simulator in the process, with events in
a queue the caller drains. Header kavrel.h (in libkavrel-link-dev).")
kavrel_deb(python SECTION python DEPENDS capi EXTRA_DEPENDS "python3:any"
  SUMMARY "Python package of the KAVREL_LINK driver"
  DESCRIPTION "The Python package kavrel on the C interface of KAVREL_LINK through ctypes:
kavrel.Engine for a program that owns its own I/O (asyncio, pyserial), and
kavrel.Link for the ready loop, with values in their data types and
exceptions that carry the result code.")
if(KAVREL_VARIANT)
  set(kavrel_qt_dev qt6-base-dev)
  set(kavrel_dev_text "This package holds the headers, the CMake package KAVREL_LINK-qt6 and the
pkg-config files KAVREL_LINK-qt6 and kavrel_host-qt6.")
else()
  set(kavrel_qt_dev qtbase5-dev)
  set(kavrel_dev_text "This package holds the headers, the CMake package, the pkg-config files,
the KAVREL_LINK(3) manual page and an example host.")
endif()
kavrel_deb(dev SECTION libdevel DEPENDS driver host capi EXTRA_DEPENDS "${kavrel_qt_dev} (>= ${KAVREL_QT_MINIMUM})"
  SUMMARY "development files of the KAVREL_LINK driver and its host library${kavrel_on_qt}"
  DESCRIPTION "${kavrel_driver_text}

${kavrel_dev_text}")
kavrel_deb(tools SECTION electronics DEPENDS host
  SUMMARY "controller simulator and poll tool for the KAVREL_LINK driver"
  DESCRIPTION "kavrel-sim simulates one or more controllers over TCP or a serial device,
with a small process and seeded fault switches. kavrel-poll polls a
controller through the driver, shows, writes and logs its tags, and writes
captures for Wireshark.")
kavrel_deb(workbench SECTION electronics DEPENDS host
  SUMMARY "desktop workbench to commission a controller through KAVREL_LINK"
  DESCRIPTION "A Qt Widgets tool on the KAVREL_LINK host library: the link panel, a live
tag table, trends, writes, the frame log, the link's statistics and reply
times.")
kavrel_deb(gateway SECTION net DEPENDS host
  SUMMARY "gateway from KAVREL_LINK controllers to an MQTT broker"
  DESCRIPTION "kavrel-gateway polls the controllers of one or more links through the
KAVREL_LINK host library, publishes every tag's value to an MQTT broker as
JSON, and writes the values published to a tag's set topic.")
kavrel_deb(dissector SECTION net SUGGESTS "wireshark | tshark" ENHANCES wireshark tshark
  SUMMARY "Wireshark dissector for the KAVREL_LINK frame formats"
  DESCRIPTION "A Lua plugin for Wireshark and tshark that decodes the block and
descriptor frames of KAVREL_LINK on TCP and in the capture files of its
tools, and checks their checksums.")

include(CPack)

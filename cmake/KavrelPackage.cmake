# Install rules and the package files: the CMake package KAVREL_LINK (KAVREL_LINKConfig.cmake,
# its version file and the exported targets, relocatable), the pkg-config files KAVREL_LINK.pc
# and kavrel_host.pc, the tools, the examples, and the licence and changelog of each part.
#
# The Qt 6 build installs the Qt 6 variant beside all that, every name with the suffix -qt6:
# libKAVREL_LINK-qt6.so and libkavrel_host-qt6.so, the CMake package KAVREL_LINK-qt6 (with the
# same target names), KAVREL_LINK-qt6.pc and kavrel_host-qt6.pc, the headers in
# include/KAVREL_LINK-qt6/. It installs the components driver, host and dev only (without
# KAVREL_LINK(3) and the examples). What is installed once for both builds is the Qt 5 build's
# (KAVREL_INSTALL_ONCE): the programs, the man pages, the dissector, the examples, the C
# interface and the Python package; so the two trees hold no file in common.
#
# Every install rule belongs to one component, and each component is one Debian package
# (cmake/KavrelDebian.cmake); `cmake --install` without a component installs them all:
#   driver     libKAVREL_LINK.so.1 and the name libKAVREL_LINK.so that hosts load at run time
#   host       libkavrel_host.so.1
#   capi       libkavrel.so.1, the C interface
#   python     the Python package kavrel, in Debian's python3 layout
#   dev        headers, libkavrel_host.so, CMake package, pkg-config files, KAVREL_LINK(3),
#              the example host
#   tools      kavrel-sim, kavrel-poll, their man pages, the sample tag file
#   workbench  kavrel-workbench
#   gateway    kavrel-gateway and its example configuration
#   dissector  the Wireshark dissector
#
# A library of the package takes one line:
#   kavrel_package_library(<target> COMPONENT <runtime component> [QT <Qt component>...])
# It gets the name KAVREL_LINK::<target> inside this build (an alias) and, installed, in the
# CMake package (an imported target, also a component of the package); its PUBLIC_HEADER
# files go to include/ (component dev); QT names the Qt components its users need besides
# Core.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KAVREL_PACKAGE_CONTACT "KAVREL_LINK maintainers <maintainers@kavrel-link.invalid>"
    CACHE STRING "Maintainer of the packages (the Debian packages' Maintainer field, the copyright file)")
set(KAVREL_PACKAGE_NAME KAVREL_LINK${KAVREL_VARIANT})
set(KAVREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${KAVREL_PACKAGE_NAME})
set(KAVREL_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR})
if(KAVREL_VARIANT)
  string(APPEND KAVREL_HEADER_DIR /${KAVREL_PACKAGE_NAME})
endif()
if(KAVREL_INSTALL AND NOT KAVREL_VARIANT)
  set(KAVREL_INSTALL_ONCE ON)
else()
  set(KAVREL_INSTALL_ONCE OFF)
endif()
set_property(GLOBAL PROPERTY KAVREL_PACKAGE_TARGETS "")
set_property(GLOBAL PROPERTY KAVREL_PACKAGE_QT Core)

# The package of each component, the runtime libraries named by their SONAMEs as Debian names
# them (libKAVREL_LINK.so.1: libkavrel-link1; libKAVREL_LINK-qt6.so.1: libkavrel-link-qt6-1);
# also the folder of its files under share/doc.
if(KAVREL_VARIANT)
  set(KAVREL_COMPONENTS driver host dev)
  set(KAVREL_PACKAGE_driver libkavrel-link${KAVREL_VARIANT}-${PROJECT_VERSION_MAJOR})
  set(KAVREL_PACKAGE_host libkavrel-host${KAVREL_VARIANT}-${PROJECT_VERSION_MAJOR})
else()
  set(KAVREL_COMPONENTS driver host capi python dev tools workbench gateway dissector)
  set(KAVREL_PACKAGE_driver libkavrel-link${PROJECT_VERSION_MAJOR})
  set(KAVREL_PACKAGE_host libkavrel-host${PROJECT_VERSION_MAJOR})
endif()
set(KAVREL_PACKAGE_capi libkavrel${PROJECT_VERSION_MAJOR})
set(KAVREL_PACKAGE_python python3-kavrel)
set(KAVREL_PACKAGE_dev libkavrel-link${KAVREL_VARIANT}-dev)
set(KAVREL_PACKAGE_tools kavrel-tools)
set(KAVREL_PACKAGE_workbench kavrel-workbench)
set(KAVREL_PACKAGE_gateway kavrel-gateway)
set(KAVREL_PACKAGE_dissector kavrel-dissector)

# Installed programs find the libraries installed beside them, from wherever the prefix lies.
file(RELATIVE_PATH KAVREL_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(KAVREL_PROGRAM_RPATH "$ORIGIN/${KAVREL_BIN_TO_LIB}")

function(kavrel_package_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "QT")
  get_target_property(name ${target} EXPORT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(NOT TARGET KAVREL_LINK::${name})
    add_library(KAVREL_LINK::${name} ALIAS ${target})
  endif()
  # A library of a component that this build does not install (the C interface in the Qt 6
  # build) is used inside it only.
  if(NOT arg_COMPONENT IN_LIST KAVREL_COMPONENTS)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY KAVREL_PACKAGE_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY KAVREL_PACKAGE_QT ${arg_QT})
  # The driver's unversioned name is what hosts load (QLibrary("KAVREL_LINK")), so it goes
  # with the runtime; a library that is only linked keeps it for development.
  set(namelink dev)
  if(target STREQUAL "KAVREL_LINK")
    set(namelink ${arg_COMPONENT})
  endif()
  if(KAVREL_INSTALL)
    install(TARGETS ${target} EXPORT ${KAVREL_PACKAGE_NAME}Targets
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${arg_COMPONENT}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${arg_COMPONENT} NAMELINK_COMPONENT ${namelink}
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
      PUBLIC_HEADER DESTINATION ${KAVREL_HEADER_DIR} COMPONENT dev
      INCLUDES DESTINATION ${KAVREL_HEADER_DIR})
  endif()
endfunction()

# kavrel_package_programs(COMPONENT <component> <target>...): programs installed to bin/.
function(kavrel_package_programs)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "COMPONENT" "")
  set_target_properties(${arg_UNPARSED_ARGUMENTS} PROPERTIES INSTALL_RPATH "${KAVREL_PROGRAM_RPATH}")
  if(KAVREL_INSTALL_ONCE)
    install(TARGETS ${arg_UNPARSED_ARGUMENTS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${arg_COMPONENT})
  endif()
endfunction()

# A pkg-config file from cmake/<name>.pc.in, named <name>-qt6.pc in the Qt 6 build. It finds its prefix from its own place, so that
# it holds wherever the tree is installed or unpacked (a Debian package extracted elsewhere,
# a relocated prefix).
function(kavrel_pkg_config name)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(KAVREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(KAVREL_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  set(pc ${PROJECT_BINARY_DIR}/package/${name}${KAVREL_VARIANT}.pc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${pc} @ONLY)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

# The licence and the changelog of each part, where Debian keeps them: share/doc/<package>/
# copyright (the LICENSE text in Debian's format) and changelog.gz.
function(kavrel_package_docs)
  set(out ${PROJECT_BINARY_DIR}/package)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  # A line of the licence text in a copyright file starts with a blank, an empty one is " .".
  string(REGEX REPLACE "\n$" "" license "${license}")
  string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
  string(REGEX REPLACE "\n" "\n " license "${license}")
  set(KAVREL_LICENSE_TEXT " ${license}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${out}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${out}/changelog @ONLY)
  find_program(KAVREL_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${out}/changelog.gz
    COMMAND ${KAVREL_GZIP} -9 -n -c ${out}/changelog > ${out}/changelog.gz
    DEPENDS ${out}/changelog VERBATIM)
  add_custom_target(kavrel_changelog ALL DEPENDS ${out}/changelog.gz)

  get_cmake_property(used COMPONENTS)
  foreach(component IN LISTS KAVREL_COMPONENTS)
    if(component IN_LIST used)
      install(FILES ${out}/copyright ${out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KAVREL_PACKAGE_${component}} COMPONENT ${component})
    endif()
  endforeach()
endfunction()

# Written once every library of the package is known, at the end of the top directory.
function(kavrel_write_package)
  if(NOT KAVREL_INSTALL)
    return()
  endif()
  get_property(KAVREL_PACKAGE_TARGETS GLOBAL PROPERTY KAVREL_PACKAGE_TARGETS)
  get_property(KAVREL_PACKAGE_QT GLOBAL PROPERTY KAVREL_PACKAGE_QT)
  list(REMOVE_DUPLICATES KAVREL_PACKAGE_QT)
  list(JOIN KAVREL_PACKAGE_TARGETS " " KAVREL_PACKAGE_TARGETS)
  list(JOIN KAVREL_PACKAGE_QT " " KAVREL_PACKAGE_QT)
  set(out ${PROJECT_BINARY_DIR}/package)

  set(config ${out}/${KAVREL_PACKAGE_NAME}Config)
  install(EXPORT ${KAVREL_PACKAGE_NAME}Targets NAMESPACE KAVREL_LINK:: DESTINATION ${KAVREL_PACKAGE_DIR} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KAVREL_LINKConfig.cmake.in
    ${config}.cmake INSTALL_DESTINATION ${KAVREL_PACKAGE_DIR})
  # 1.x serves every request for 1.y; a request for another major version fails.
  write_basic_package_version_file(${config}Version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${config}.cmake ${config}Version.cmake DESTINATION ${KAVREL_PACKAGE_DIR} COMPONENT dev)

  kavrel_pkg_config(KAVREL_LINK)
  if(TARGET kavrel_host)
    kavrel_pkg_config(kavrel_host)
  endif()
  if(TARGET kavrel AND "capi" IN_LIST KAVREL_COMPONENTS)
    kavrel_pkg_config(kavrel)
  endif()
  kavrel_package_docs()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kavrel_write_package)

if(KAVREL_INSTALL_ONCE)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/example_host.cpp ${PROJECT_SOURCE_DIR}/examples/c_host.c
    DESTINATION ${CMAKE_INSTALL_DATADIR}/KAVREL_LINK/examples COMPONENT dev)
  if(KAVREL_TOOLS)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/tags.txt
      DESTINATION ${CMAKE_INSTALL_DATADIR}/KAVREL_LINK/examples COMPONENT tools)
  endif()
endif()

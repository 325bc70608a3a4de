# Install rules and the package files: the CMake package KAVREL_LINK (KAVREL_LINKConfig.cmake,
# its version file and the exported targets, relocatable), the pkg-config file KAVREL_LINK.pc,
# the tools, and the sample tag file and example host under share/KAVREL_LINK/examples.
#
# A library of the package takes one line:
#   kavrel_package_library(<target> [QT <Qt 5 component>...])
# It gets the name KAVREL_LINK::<target> inside this build (an alias) and, installed, in the
# CMake package (an imported target, also a component of the package); its PUBLIC_HEADER
# files go to include/; QT names the Qt 5 components its users need besides Core.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KAVREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KAVREL_LINK)
set(KAVREL_QT_MINIMUM 5.11)
set_property(GLOBAL PROPERTY KAVREL_PACKAGE_TARGETS "")
set_property(GLOBAL PROPERTY KAVREL_PACKAGE_QT Core)

function(kavrel_package_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "QT")
  get_target_property(name ${target} EXPORT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(NOT TARGET KAVREL_LINK::${name})
    add_library(KAVREL_LINK::${name} ALIAS ${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY KAVREL_PACKAGE_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY KAVREL_PACKAGE_QT ${arg_QT})
  if(KAVREL_INSTALL)
    install(TARGETS ${target} EXPORT KAVREL_LINKTargets
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
      INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endfunction()

# kavrel_package_programs(<target>...): programs installed to bin/.
function(kavrel_package_programs)
  if(KAVREL_INSTALL)
    install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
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

  install(EXPORT KAVREL_LINKTargets NAMESPACE KAVREL_LINK:: DESTINATION ${KAVREL_PACKAGE_DIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KAVREL_LINKConfig.cmake.in
    ${out}/KAVREL_LINKConfig.cmake INSTALL_DESTINATION ${KAVREL_PACKAGE_DIR})
  # 1.x serves every request for 1.y; a request for another major version fails.
  write_basic_package_version_file(${out}/KAVREL_LINKConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${out}/KAVREL_LINKConfig.cmake ${out}/KAVREL_LINKConfigVersion.cmake
    DESTINATION ${KAVREL_PACKAGE_DIR})

  # The .pc file finds its prefix from its own place, so that it holds wherever the tree is
  # installed or unpacked (a Debian package extracted elsewhere, a relocated prefix).
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(KAVREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(KAVREL_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/KAVREL_LINK.pc.in ${out}/KAVREL_LINK.pc @ONLY)
  install(FILES ${out}/KAVREL_LINK.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kavrel_write_package)

if(KAVREL_INSTALL)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/example_host.cpp ${PROJECT_SOURCE_DIR}/examples/tags.txt
    DESTINATION ${CMAKE_INSTALL_DATADIR}/KAVREL_LINK/examples)
endif()

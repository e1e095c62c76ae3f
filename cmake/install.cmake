# Installation and packaging: the programs, the headers with an exported CMake package and a
# pkg-config file, the man pages, and a Debian package built by CPack.

option(VEXA_INSTALL "Generate the install and package rules" ${vexa_top_level})
if(NOT VEXA_INSTALL)
  return()
endif()

option(VEXA_SETCAP "Grant the installed pairgap cap_net_raw with setcap at install time" OFF)
set(VEXA_PACKAGE_MAINTAINER "vexa maintainers <vexa@example.invalid>" CACHE STRING
  "Maintainer field of the Debian package")

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library is headers only, so its CMake and pkg-config files are the same on every
# architecture: they go below lib/, which find_package and pkg-config search everywhere.
set(VEXA_INSTALL_CMAKEDIR "lib/cmake/vexa" CACHE STRING "Where vexaConfig.cmake is installed")
set(VEXA_INSTALL_PKGCONFIGDIR "lib/pkgconfig" CACHE STRING "Where vexa.pc is installed")
mark_as_advanced(VEXA_INSTALL_CMAKEDIR VEXA_INSTALL_PKGCONFIGDIR)

# The library: headers, target export, package config and version, pkg-config file.
install(TARGETS vexa EXPORT vexaTargets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/vexa/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexa
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT vexaTargets
  NAMESPACE vexa::
  DESTINATION ${VEXA_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vexaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vexaConfig.cmake
  INSTALL_DESTINATION ${VEXA_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may break the interface, so only the same minor version matches.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/vexaConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion
  ARCH_INDEPENDENT)
install(FILES
  ${PROJECT_BINARY_DIR}/vexaConfig.cmake
  ${PROJECT_BINARY_DIR}/vexaConfigVersion.cmake
  DESTINATION ${VEXA_INSTALL_CMAKEDIR})

# The .pc file finds the prefix from its own place, so `cmake --install --prefix`, DESTDIR staging
# and a moved tree all give the right include path.
file(RELATIVE_PATH vexa_pc_to_prefix
  /prefix/${VEXA_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" vexa_pc_to_prefix "${vexa_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vexa.pc.in ${PROJECT_BINARY_DIR}/vexa.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexa.pc DESTINATION ${VEXA_INSTALL_PKGCONFIGDIR})

# The programs and their man pages. pairgap is an administration tool (section 8) but goes to
# bin, like ping, so that users whom the capability or the ping group range lets in can run it.
if(TARGET pairgap)
  install(TARGETS pairgap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/pairgap.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

  if(VEXA_SETCAP)
    find_program(VEXA_SETCAP_PROGRAM setcap PATHS /usr/sbin /sbin DOC "setcap used at install time")
    if(NOT VEXA_SETCAP_PROGRAM)
      message(WARNING "VEXA_SETCAP is ON but setcap was not found: the install will fail "
        "(Debian: apt-get install libcap2-bin, or set VEXA_SETCAP_PROGRAM)")
    endif()
    # Runs after pairgap is in place. DESTDIR is honoured: a staged tree gets the capability too,
    # though archives made from it may not keep it (the Debian package sets it in postinst).
    install(CODE "
      set(vexa_setcap \"${VEXA_SETCAP_PROGRAM}\")
      if(vexa_setcap MATCHES \"NOTFOUND$\")
        set(vexa_setcap \"\")
      endif()
      set(vexa_bindir \"${CMAKE_INSTALL_BINDIR}\")
      if(NOT IS_ABSOLUTE \"\${vexa_bindir}\")
        set(vexa_bindir \"\${CMAKE_INSTALL_PREFIX}/\${vexa_bindir}\")
      endif()
      set(vexa_pairgap \"\$ENV{DESTDIR}\${vexa_bindir}/pairgap\")
      if(NOT vexa_setcap OR NOT EXISTS \"\${vexa_setcap}\")
        set(vexa_where \"\")
        if(vexa_setcap)
          set(vexa_where \" at \${vexa_setcap}\")
        endif()
        message(FATAL_ERROR \"VEXA_SETCAP is ON but setcap was not found\${vexa_where}: install libcap2-bin, \"
          \"or configure with -DVEXA_SETCAP=OFF (pairgap then needs root, cap_net_raw or net.ipv4.ping_group_range)\")
      endif()
      message(STATUS \"Granting cap_net_raw: \${vexa_pairgap}\")
      execute_process(COMMAND \"\${vexa_setcap}\" cap_net_raw+ep \"\${vexa_pairgap}\"
        RESULT_VARIABLE vexa_result ERROR_VARIABLE vexa_error)
      if(NOT vexa_result EQUAL 0)
        string(STRIP \"\${vexa_error}\" vexa_error)
        message(FATAL_ERROR \"setcap cap_net_raw+ep \${vexa_pairgap} failed (\${vexa_error}): \"
          \"setting a file capability needs root (CAP_SETFCAP) and a file system with extended attributes\")
      endif()
    ")
  endif()
endif()

if(TARGET ratefetch)
  install(TARGETS ratefetch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/ratefetch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The Debian package, only for the top-level project (a parent project packages itself).
if(NOT vexa_top_level)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vexa")
set(CPACK_PACKAGE_CONTACT "${VEXA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network measurement tools pairgap and ratefetch, and the vexa C++ headers")
set(CPACK_PACKAGE_DESCRIPTION
  "pairgap sends ICMP echo requests in pairs and reports how the path spaces them; ratefetch\n\
measures the download rate of one HTTP resource. Both are built on vexa, a header-only C++17\n\
library of sockets, a select-based socket manager, command-line parsing and formatting, whose\n\
headers, CMake package and pkg-config file are included.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build tree; the package ships stripped programs.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEXA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the programs and gives libc6 (and libstdc++6, libgcc-s1 when they are
# linked shared) with the versions the build needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin")
if(VEXA_HOMEPAGE_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VEXA_HOMEPAGE_URL}")
endif()

# The capability lives in the file's extended attributes, which the package archive does not
# carry: postinst grants it on the unpacked file. It goes away with the file, so prerm and postrm
# have nothing to undo.
if(TARGET pairgap)
  set(vexa_deb_pairgap ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pairgap)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/postinst.in ${PROJECT_BINARY_DIR}/deb/postinst @ONLY)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/postinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)

# Installation and packaging: the programs with their man pages, the headers with an exported CMake
# package and a pkg-config file, and two Debian packages built by CPack: vexa-tools (the programs,
# component `tools`) and libvexa-dev (the rest, component `dev`, the same on every architecture).

option(VEXA_INSTALL "Generate the install and package rules" ${vexa_top_level})
if(NOT VEXA_INSTALL)
  return()
endif()

option(VEXA_SETCAP "Grant the installed pairgap cap_net_raw with setcap at install time" OFF)
set(VEXA_PACKAGE_MAINTAINER "vexa maintainers <vexa@example.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(vexa_tools_package vexa-tools)
set(vexa_dev_package libvexa-dev)

# The library is headers only, so its CMake and pkg-config files are the same on every
# architecture: they go below share/, which find_package and pkg-config search everywhere (and
# where a cross build finds them too).
set(VEXA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_DATADIR}/cmake/vexa" CACHE STRING "Where vexaConfig.cmake is installed")
set(VEXA_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_DATADIR}/pkgconfig" CACHE STRING "Where vexa.pc is installed")
mark_as_advanced(VEXA_INSTALL_CMAKEDIR VEXA_INSTALL_PKGCONFIGDIR)
# Build trees configured by earlier releases hold the old places below lib/ in their cache.
if(VEXA_INSTALL_CMAKEDIR STREQUAL "lib/cmake/vexa")
  set_property(CACHE VEXA_INSTALL_CMAKEDIR PROPERTY VALUE "${CMAKE_INSTALL_DATADIR}/cmake/vexa")
endif()
if(VEXA_INSTALL_PKGCONFIGDIR STREQUAL "lib/pkgconfig")
  set_property(CACHE VEXA_INSTALL_PKGCONFIGDIR PROPERTY VALUE "${CMAKE_INSTALL_DATADIR}/pkgconfig")
endif()

find_program(VEXA_GZIP gzip DOC "gzip, for the man pages and the changelog")
if(NOT VEXA_GZIP)
  message(FATAL_ERROR "gzip not found: the man pages and the changelog are installed compressed")
endif()

# Compressed as Debian wants: best ratio, no name or time stamp in the header, so that the same
# text gives the same bytes.
function(vexa_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${VEXA_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()

# The Debian changelog names the version; a release that forgot its entry stops here.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog @ONLY)
file(STRINGS ${PROJECT_BINARY_DIR}/deb/changelog vexa_changelog_top LIMIT_COUNT 1)
if(NOT vexa_changelog_top MATCHES "^vexa \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog.in begins with '${vexa_changelog_top}': "
    "add an entry for version ${PROJECT_VERSION}")
endif()
vexa_gzip(${PROJECT_BINARY_DIR}/deb/changelog ${PROJECT_BINARY_DIR}/deb/changelog.gz)

# The machine-readable copyright file, with the holders and the licence text taken from LICENSE;
# Debian calls the MIT licence Expat.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE vexa_license_lines)
set(vexa_holders "")
foreach(line IN LISTS vexa_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(vexa_holders "${CMAKE_MATCH_1}")
    break()
  endif()
endforeach()
if(NOT vexa_holders)
  message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEAR HOLDERS'")
endif()
set(vexa_copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vexa

Files: *
Copyright: ${vexa_holders}
License: Expat
")
set(vexa_in_text OFF)
set(vexa_blank OFF)
foreach(line IN LISTS vexa_license_lines)
  if(line MATCHES "^Permission is hereby granted")
    set(vexa_in_text ON)
  endif()
  if(NOT vexa_in_text)
    continue()
  endif()
  if(line STREQUAL "")
    set(vexa_blank ON)
  else()
    if(vexa_blank)
      string(APPEND vexa_copyright " .\n")
      set(vexa_blank OFF)
    endif()
    string(APPEND vexa_copyright " ${line}\n")
  endif()
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/deb/copyright.new "${vexa_copyright}")
configure_file(${PROJECT_BINARY_DIR}/deb/copyright.new ${PROJECT_BINARY_DIR}/deb/copyright COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

set(vexa_docs ${PROJECT_BINARY_DIR}/deb/changelog.gz)

# Each package's copyright file and changelog.
function(vexa_install_package_docs package component)
  install(FILES ${PROJECT_BINARY_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/deb/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

# The library: headers, target export, package config and version, pkg-config file.
install(TARGETS vexa vexa_text vexa_net EXPORT vexaTargets COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/vexa/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexa
  COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT vexaTargets
  NAMESPACE vexa::
  DESTINATION ${VEXA_INSTALL_CMAKEDIR}
  COMPONENT dev)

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
  DESTINATION ${VEXA_INSTALL_CMAKEDIR}
  COMPONENT dev)

# vexa.pc is written at install time with the prefix of that install (`--prefix` included), as a
# plain path: pkgconf leaves "/usr/share/pkgconfig/../../include" as it is and so cannot see that it
# is a system directory. DESTDIR staging keeps the final prefix; for a tree moved after installing,
# `pkg-config --define-prefix` finds the prefix from the file's place.
install(CODE "
  set(vexa_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" vexa_pc_prefix \"\${vexa_pc_prefix}\")
  set(vexa_pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  if(NOT IS_ABSOLUTE \"\${vexa_pc_includedir}\")
    set(vexa_pc_includedir \"\\\${prefix}/\${vexa_pc_includedir}\")
    if(vexa_pc_prefix STREQUAL \"/\")
      set(vexa_pc_prefix \"\")
    endif()
  endif()
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  # A folder of this install's own: installs and packagings of one build may run side by side.
  string(RANDOM LENGTH 12 vexa_pc_run)
  set(vexa_pc_dir \"${PROJECT_BINARY_DIR}/pc/\${vexa_pc_run}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vexa.pc.in\" \"\${vexa_pc_dir}/vexa.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VEXA_INSTALL_PKGCONFIGDIR}\" TYPE FILE
    FILES \"\${vexa_pc_dir}/vexa.pc\")
  file(REMOVE_RECURSE \"\${vexa_pc_dir}\")
" COMPONENT dev)
vexa_install_package_docs(${vexa_dev_package} dev)

# The programs and their man pages. pairgap is an administration tool (section 8) but goes to
# bin, like ping, so that users whom the capability or the ping group range lets in can run it.
set(vexa_have_tools OFF)
foreach(page pairgap.8 ratefetch.1)
  string(REGEX REPLACE "\\..*$" "" program ${page})
  string(REGEX REPLACE "^.*\\." "" section ${page})
  if(NOT TARGET ${program})
    continue()
  endif()
  set(vexa_have_tools ON)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # A stripped install (`--strip`, the packages) drops the compilers' .comment and .note sections
  # too, as Debian's own packages do.
  if(CMAKE_STRIP)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        set(vexa_bindir \"${CMAKE_INSTALL_BINDIR}\")
        if(NOT IS_ABSOLUTE \"\${vexa_bindir}\")
          set(vexa_bindir \"\${CMAKE_INSTALL_PREFIX}/\${vexa_bindir}\")
        endif()
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\$ENV{DESTDIR}\${vexa_bindir}/${program}\" RESULT_VARIABLE vexa_result)
        if(NOT vexa_result EQUAL 0)
          message(FATAL_ERROR \"${CMAKE_STRIP} failed on ${program}: \${vexa_result}\")
        endif()
      endif()
    " COMPONENT tools)
  endif()
  vexa_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
  list(APPEND vexa_docs ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT tools)
  # Where bash-completion looks a command's completion up by its name, on first use.
  install(FILES ${PROJECT_BINARY_DIR}/completion/${program}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
endforeach()
# vexa-plot goes with the programs whose runs it draws.
if(vexa_have_tools AND VEXA_PLOT)
  install(PROGRAMS ${VEXA_PLOT} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  vexa_gzip(${PROJECT_SOURCE_DIR}/man/vexa-plot.1 ${PROJECT_BINARY_DIR}/man/vexa-plot.1.gz)
  list(APPEND vexa_docs ${PROJECT_BINARY_DIR}/man/vexa-plot.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/vexa-plot.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tools)
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
add_custom_target(vexa_docs ALL DEPENDS ${vexa_docs})

if(vexa_have_tools)
  vexa_install_package_docs(${vexa_tools_package} tools)
endif()

if(TARGET pairgap AND VEXA_SETCAP)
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
  " COMPONENT tools)
endif()

# The Debian packages, only for the top-level project (a parent project packages itself).
if(NOT vexa_top_level)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The vexa authors")
set(CPACK_PACKAGE_CONTACT "${VEXA_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Read by the generators that have a licence field (RPM); the Debian packages carry the copyright file.
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build tree; the package ships stripped programs.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEXA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE vexa)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(VEXA_HOMEPAGE_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VEXA_HOMEPAGE_URL}")
endif()

# One package per component. Neither needs the other: the programs have the library compiled in.
# Both take over from the single package `vexa` of earlier releases.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL dev)
if(vexa_have_tools)
  list(PREPEND CPACK_COMPONENTS_ALL tools)
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${vexa_tools_package})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "network path and download-rate measurement tools
pairgap sends ICMP echo requests in pairs and reports how the network path
spaces them: the mean send interval, the mean receive interval and its 95%
confidence interval. ratefetch downloads one HTTP resource over a plain TCP
connection and reports its throughput while it runs and when it ends.
vexa-plot draws a run of either from its JSON Lines as PNG or SVG (with
python3-matplotlib).

The package grants pairgap cap_net_raw where setcap is installed; pairgap
drops it as soon as its socket is open.")
# dpkg-shlibdeps reads the programs and gives libc6 (and libstdc++6, libgcc-s1 when they are
# linked shared) with the versions the build needs.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# vexa-plot is a python3 script; it says so plainly when matplotlib is missing. ratefetch loads
# libssl3 at run time for https://, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "python3, libssl3")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "libcap2-bin, python3-matplotlib")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONFLICTS vexa)
set(CPACK_DEBIAN_TOOLS_PACKAGE_REPLACES vexa)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${vexa_dev_package})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_DESCRIPTION "header-only C++17 library for network measurement tools
vexa offers IPv4 addresses and name resolution, sockets whose handle is
shared by copies, a select-based socket manager, a clock, command-line
parsing, a tokenizer, conversion and a printf-style formatter, for small
network measurement programs on Linux.

This package holds the headers, the CMake package (find_package(vexa) gives
the target vexa::vexa) and the pkg-config file vexa.pc.")
set(CPACK_DEBIAN_DEV_PACKAGE_CONFLICTS vexa)
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES vexa)

# The capability lives in the file's extended attributes, which the package archive does not
# carry: postinst grants it on the unpacked file. It goes away with the file, so prerm and postrm
# have nothing to undo.
if(TARGET pairgap)
  set(vexa_deb_pairgap ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pairgap)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst.in ${PROJECT_BINARY_DIR}/deb/postinst @ONLY)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/postinst)
endif()

include(CPack)

# The programs are built the way Debian builds what it ships, in every build type: position-
# independent, with the stack protector and stack-clash probes, control-flow protection where the
# target has it, fortified C library calls where the code is optimised, and relocations that are
# all resolved at start-up and then made read-only. pairgap may run with cap_net_raw, so this is not
# left to the distribution's defaults.

include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

set(vexa_hardening_compile_options -fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "VEXA_CXX_HAS${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    list(APPEND vexa_hardening_compile_options ${flag})
  endif()
endforeach()

# Whether a build type gets -D_FORTIFY_SOURCE=2: glibc's fortified calls need -O1 or more and warn
# without it (which -Werror turns into a failure); the last -O on the command line counts. Not
# where the flags choose a level of their own, nor under the sanitizers, whose interceptors the
# fortified calls would bypass.
function(vexa_fortifies config out)
  set(flags "${CMAKE_CXX_FLAGS}")
  if(config)
    string(TOUPPER "${config}" upper)
    string(APPEND flags " ${CMAKE_CXX_FLAGS_${upper}}")
  endif()
  set(result OFF)
  string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${flags}")
  if(levels AND NOT VEXA_SANITIZE AND NOT flags MATCHES "_FORTIFY_SOURCE")
    list(GET levels -1 last)
    string(STRIP "${last}" last)
    if(NOT last STREQUAL "-O0")
      set(result ON)
    endif()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

set(vexa_fortify "")
if(CMAKE_CONFIGURATION_TYPES)
  set(fortified "")
  foreach(config IN LISTS CMAKE_CONFIGURATION_TYPES)
    vexa_fortifies("${config}" fortifies)
    if(fortifies)
      list(APPEND fortified "$<CONFIG:${config}>")
    endif()
  endforeach()
  if(fortified)
    string(REPLACE ";" "," fortified "${fortified}")
    set(vexa_fortify "$<$<OR:${fortified}>:_FORTIFY_SOURCE=2>")
  endif()
else()
  vexa_fortifies("${CMAKE_BUILD_TYPE}" fortifies)
  if(fortifies)
    set(vexa_fortify _FORTIFY_SOURCE=2)
  endif()
endif()

function(vexa_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE ${vexa_hardening_compile_options})
  if(vexa_fortify)
    target_compile_definitions(${target} PRIVATE ${vexa_fortify})
  endif()
  target_link_options(${target} PRIVATE "LINKER:-z,relro" "LINKER:-z,now")
endfunction()

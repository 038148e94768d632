# The compile and link flags Debian builds its packages with (dpkg-buildflags with
# hardening=+all), for the builds that ship: the executable runs the card write as root.
# The build type keeps its own optimisation and debug information, so -O and -g are not taken,
# nor the source path mapping (the debugger finds the sources by their real paths).
# Not with the sanitizers or the fuzzer: _FORTIFY_SOURCE clashes with AddressSanitizer's
# interceptors.

function(vexmora_dpkg_buildflags var flag)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${DPKG_BUILDFLAGS} --get ${flag}
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${flag} failed (${rc})")
  endif()
  separate_arguments(out UNIX_COMMAND "${out}")
  list(FILTER out EXCLUDE REGEX "^(-g.*|-O.*|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
  set(${var} ${out} PARENT_SCOPE)
endfunction()

if(VEXMORA_HARDEN)
  if(VEXMORA_SANITIZE)
    message(FATAL_ERROR "VEXMORA_HARDEN is for the release build, not with the sanitizers")
  endif()
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  vexmora_dpkg_buildflags(cppflags CPPFLAGS)
  vexmora_dpkg_buildflags(cxxflags CXXFLAGS)
  vexmora_dpkg_buildflags(cflags CFLAGS)
  vexmora_dpkg_buildflags(ldflags LDFLAGS)
  # dpkg before 1.22 (Debian 12) leaves these two out of hardening=+all; later ones name them.
  foreach(f -fstack-clash-protection -fcf-protection)
    foreach(lang cxxflags cflags)
      if(NOT f IN_LIST ${lang})
        list(APPEND ${lang} ${f})
      endif()
    endforeach()
  endforeach()
  # A position-independent executable, whatever the compiler's default.
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  foreach(f ${cppflags})
    add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${f}>)
  endforeach()
  foreach(f ${cxxflags})
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${f}>)
  endforeach()
  foreach(f ${cflags})
    add_compile_options($<$<COMPILE_LANGUAGE:C>:${f}>)
  endforeach()
  # The assembler sources hold data only, but an object without the control-flow protection
  # mark takes it off the whole executable: <cet.h> puts it on.
  add_compile_options("$<$<COMPILE_LANGUAGE:ASM>:-fcf-protection>"
                      "$<$<COMPILE_LANGUAGE:ASM>:SHELL:-include cet.h>")
  add_link_options(${ldflags})
  string(REPLACE ";" " " shown "${cppflags};${cxxflags};${ldflags}")
  message(STATUS "Hardened build: ${shown}")
endif()

# Debian's own judge of the same flags, on the executable that runs as root.
if(VEXMORA_HARDEN)
  add_test(NAME app.hardening COMMAND ${CMAKE_CURRENT_LIST_DIR}/hardening-test.sh
                                      $<TARGET_FILE:vexmora-flasher> ${CMAKE_C_COMPILER})
  # The limit is for a hang only: a busy machine takes minutes over what is seconds at rest.
  set_tests_properties(app.hardening PROPERTIES LABELS "app;no-sanitizer" TIMEOUT 900 COST 35)
endif()

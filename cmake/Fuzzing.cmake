# The fuzzing build (VEXMORA_FUZZ, with VEXMORA_SANITIZE; scripts/build-sanitized): clang's
# libFuzzer with coverage guidance, under AddressSanitizer and UndefinedBehaviorSanitizer. Every
# library and test is instrumented for coverage, so one tree serves the sanitizer tests and the
# fuzzing; vexmora_module() links each fuzz target with libFuzzer's main.

# libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full (202002).
# Clang announces 201907 until version 19, yet from 16 on it has what <expected> needs
# (conditionally trivial special members).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang 16 or later is needed for C++23 with libstdc++'s <expected>; "
                        "this is ${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>")
endif()

if(VEXMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VEXMORA_FUZZ needs clang 16 or later (libFuzzer); this is "
                        "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  if(NOT VEXMORA_SANITIZE)
    message(FATAL_ERROR "VEXMORA_FUZZ runs the fuzz targets under the sanitizers: turn "
                        "VEXMORA_SANITIZE on too")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link>")

  # After every folder: the target that builds all fuzz targets, and the list scripts/fuzz
  # reads (name, executable, seed corpus, regression cases; tab-separated).
  function(vexmora_fuzz_finish)
    get_property(targets GLOBAL PROPERTY VEXMORA_FUZZ_TARGETS)
    add_custom_target(fuzzers)
    set(lines "")
    foreach(t ${targets})
      add_dependencies(fuzzers ${t})
      get_target_property(dir ${t} VEXMORA_FUZZ_DIR)
      string(APPEND lines "${t}\t$<TARGET_FILE:${t}>\t${dir}/corpus/${t}\t${dir}/regressions/${t}\n")
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.tsv CONTENT "${lines}")
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vexmora_fuzz_finish)
endif()

# The fuzzing build (VEXMORA_FUZZ, scripts/fuzz): clang's libFuzzer with coverage guidance, under
# AddressSanitizer and UndefinedBehaviorSanitizer. Every library is instrumented for coverage;
# vexmora_module() links each fuzz target with libFuzzer's main. Only the fuzz targets (the
# target "fuzzers") are meant to be built in such a tree.

if(VEXMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "VEXMORA_FUZZ needs clang 16 or later (libFuzzer); this is "
                        "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  if(VEXMORA_SANITIZE)
    message(FATAL_ERROR "VEXMORA_FUZZ brings its own sanitizers: leave VEXMORA_SANITIZE off")
  endif()
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link,address,undefined>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fno-sanitize-recover=undefined>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full
  # (202002). Clang announces 201907 until version 19, yet from 16 on it has what <expected>
  # needs (conditionally trivial special members).
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>"
                        "$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>")
  endif()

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

# vexmora_test_code(<target>): test code is compiled without optimisation; only the libraries
# under test keep the build's. The macro-heavy test files then compile about a third faster.
# _FORTIFY_SOURCE, which needs an optimising compile, stays on for the libraries. The headers
# every test file reads are compiled once per test binary.
#
# Test code builds records with only the members a case needs, on purpose: the warning of a
# designated initializer that leaves a member out guards the product's copies, not the tests.
#
# In the fuzzing build only the libraries (and the fuzz targets) carry libFuzzer's coverage
# instrumentation: the tests that link them need none, and compile a fifth faster without it.
function(vexmora_test_code target)
  target_compile_options(${target} PRIVATE -O0 -U_FORTIFY_SOURCE -Wno-missing-field-initializers)
  if(VEXMORA_FUZZ)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:-fno-sanitize=fuzzer-no-link>")
  endif()
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
                            <chrono> <filesystem> <functional> <optional> <string> <thread>
                            <vector>)
endfunction()

# Every test runs through testing/run-test: a test that needs root and skips for want of it runs
# once more as root through sudo, when scripts/test has found that sudo works (see the README).
# Test binaries get it as their launcher (gtest_discover_tests puts it before each command);
# scripts that need root name it first in their add_test().
set(VEXMORA_RUN_TEST ${PROJECT_SOURCE_DIR}/testing/run-test)
function(vexmora_test_launcher target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${VEXMORA_RUN_TEST})
endfunction()

# vexmora_module(<folder-name> [DEPS targets...] [TEST_DEPS targets...])
# Builds the static library vexmora_<name> from src/*.cpp and the test binary <name>_tests
# from tests/*.cpp, registered with CTest. Sources are globbed so adding a file needs no edit here.
function(vexmora_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  string(REPLACE "-" "_" id ${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c ${CMAKE_CURRENT_SOURCE_DIR}/src/*.S)
  if(srcs)
    add_library(vexmora_${id} STATIC ${srcs})
    target_include_directories(vexmora_${id} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  else()
    add_library(vexmora_${id} INTERFACE)
    target_include_directories(vexmora_${id} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(M_DEPS)
    if(srcs)
      target_link_libraries(vexmora_${id} PUBLIC ${M_DEPS})
    else()
      target_link_libraries(vexmora_${id} INTERFACE ${M_DEPS})
    endif()
  endif()
  add_library(vexmora::${id} ALIAS vexmora_${id})

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${id}_tests ${tests})
    vexmora_test_code(${id}_tests)
    target_include_directories(${id}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                               ${CMAKE_CURRENT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/testing)
    target_link_libraries(${id}_tests PRIVATE vexmora_${id} ${M_TEST_DEPS} vexmora_testing GTest::gtest
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(${id}_tests PRIVATE
      VEXMORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      VEXMORA_BINARY_DIR="${CMAKE_BINARY_DIR}"
      VEXMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    vexmora_test_launcher(${id}_tests)
    gtest_discover_tests(${id}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                         PROPERTIES LABELS "${name};${M_TEST_LABELS}" TIMEOUT 900)
  endif()

  # Fuzz targets: fuzz/*.cpp, each defining LLVMFuzzerTestOneInput, with a small seed corpus in
  # fuzz/corpus/<target>/ and the inputs that once failed in fuzz/regressions/<target>/. The
  # fuzzing build links them with libFuzzer (scripts/fuzz runs them); every other build links the
  # replay driver and runs each seed and regression input once, as a test.
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(fname ${f} NAME_WE)
    if(VEXMORA_FUZZ)
      add_executable(${fname} ${f})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${fname} PROPERTIES VEXMORA_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
      set_property(GLOBAL APPEND PROPERTY VEXMORA_FUZZ_TARGETS ${fname})
    else()
      add_executable(${fname} ${f} ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cpp)
      add_test(NAME fuzz.${fname}
               COMMAND ${fname} -timeout=60 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${fname}
                       ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions/${fname})
      set_tests_properties(fuzz.${fname} PROPERTIES LABELS "fuzz;${name}" TIMEOUT 300)
    endif()
    target_link_libraries(${fname} PRIVATE vexmora_${id} ${M_TEST_DEPS})
    target_include_directories(${fname} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    # Harness code, like the tests: it builds requests with only the members an input needs.
    target_compile_options(${fname} PRIVATE -Wno-missing-field-initializers)
  endforeach()
endfunction()

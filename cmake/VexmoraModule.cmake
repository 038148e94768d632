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
    target_include_directories(${id}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                               ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${id}_tests PRIVATE vexmora_${id} ${M_TEST_DEPS} GTest::gtest
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(${id}_tests PRIVATE
      VEXMORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      VEXMORA_BINARY_DIR="${CMAKE_BINARY_DIR}"
      VEXMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${id}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${name};${M_TEST_LABELS}" TIMEOUT 300)
  endif()
endfunction()

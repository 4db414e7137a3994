# Project-wide helpers: compiler warnings, unit tests, fuzz targets.

add_library(circle_warnings INTERFACE)
target_compile_options(circle_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${CIRCLE_WERROR}>:-Werror>)

# circle_library(NAME SOURCES... [DEPS targets...])
# A static library target circle_NAME with alias circle::NAME whose headers are included as
# "NAME/header.hpp" from the source root.
function(circle_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(circle_${name} STATIC ${ARG_SOURCES})
  add_library(circle::${name} ALIAS circle_${name})
  target_include_directories(circle_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(circle_${name} PUBLIC ${ARG_DEPS} PRIVATE circle_warnings)
endfunction()

# circle_test(NAME SOURCES... [DEPS targets...])
# A GoogleTest executable whose cases are registered with CTest one by one.
function(circle_test name)
  if(NOT CIRCLE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock
                                        circle_warnings)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES ENVIRONMENT "TZ=UTC")
endfunction()

# circle_fuzz_target(NAME SOURCES... [DEPS targets...])
# With CIRCLE_FUZZ a libFuzzer binary; otherwise the same entry point linked with a small
# driver that replays the committed corpus fuzz/corpus/NAME as a CTest case, so every build
# keeps the targets compiling and their seeds passing.
function(circle_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target fuzz_${name})
  if(CIRCLE_FUZZ)
    add_executable(${target} ${ARG_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(CIRCLE_TESTS)
      add_test(NAME fuzz_replay.${name}
               COMMAND ${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    endif()
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} circle_warnings)
endfunction()

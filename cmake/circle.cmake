# Project-wide helpers: compiler warnings, unit tests, fuzz targets.

add_library(circle_warnings INTERFACE)
target_compile_options(circle_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${CIRCLE_WERROR}>:-Werror>)

# circle_headers(TARGET PUBLIC|INTERFACE)
# Makes the headers of the current folder FOLDER visible, as "FOLDER/header.hpp", to TARGET and
# to what links it, and to nothing else: the include directory is one of TARGET's own in the
# build tree, holding only a link to the folder. So a library that includes the header of a
# library it does not link fails to compile, and the folders' layering holds by construction.
function(circle_headers target visibility)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} ${visibility} ${root})
endfunction()

# circle_library(NAME SOURCES... [DEPS targets...])
# A static library target circle_NAME with alias circle::NAME whose headers are included as
# "FOLDER/header.hpp" by the targets that link it (circle_headers).
function(circle_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(circle_${name} STATIC ${ARG_SOURCES})
  add_library(circle::${name} ALIAS circle_${name})
  circle_headers(circle_${name} PUBLIC)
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

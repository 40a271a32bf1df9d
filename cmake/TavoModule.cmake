# Each module of a subsystem is a small static library, so a module and its unit test build on
# their own and a half-finished neighbour never breaks them.
#
#   tavo_module(NAME tavo_log SOURCES tavo_log.cpp DEPS tavo_platform
#               TESTS ${TAVO_UNIT}/core/test_tavo_log.cpp)
#
# TESTS become one GoogleTest executable "test_<name>", registered per test case with CTest.
set(TAVO_UNIT ${PROJECT_SOURCE_DIR}/tests/unit)

function(tavo_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  if(TAVO_TESTS AND M_TESTS)
    tavo_unit_test(NAME test_${M_NAME} SOURCES ${M_TESTS} DEPS ${M_NAME} ${M_TEST_DEPS})
  endif()
endfunction()

# GoogleTest's header alone costs seconds per file: the test executables share one precompiled
# header of it and the standard headers they use most, built once per build tree. Their own code
# builds unoptimised (it drives the libraries, which keep the preset's optimisation), which
# halves the time of a test file at -O2.
# (hiredis asks its users for 64-bit file offsets, as they are anyway on the 64-bit targets: all
# test files define it, so that they can share the header.)
set(TAVO_TEST_FLAGS -O0 -Winvalid-pch -D_FILE_OFFSET_BITS=64)
function(tavo_test_pch)
  file(WRITE ${PROJECT_BINARY_DIR}/tavo_test_pch.cpp "// holds the tests' precompiled header\n")
  add_library(tavo_test_pch STATIC ${PROJECT_BINARY_DIR}/tavo_test_pch.cpp)
  target_link_libraries(tavo_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(tavo_test_pch PRIVATE ${TAVO_TEST_FLAGS})
  target_precompile_headers(tavo_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <cstring> <filesystem>
    <functional> <memory> <mutex> <string> <thread> <vector>)
endfunction()

function(tavo_unit_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${TAVO_TEST_FLAGS})
  target_precompile_headers(${T_NAME} REUSE_FROM tavo_test_pch)
  if(NOT CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/tests/integration")
    set_property(GLOBAL APPEND PROPERTY TAVO_UNIT_TESTS ${T_NAME})  # the set "tavo_unit_tests"
  endif()
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} tavo_testkit GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS ${T_NAME})
endfunction()

# Floors: a folder may include only its own headers and those of the floors below it. Checked at
# configure time so a stray include fails the build at once, before anyone depends on it.
#   tavo_floor_check(core)                       # core includes nothing from another folder
#   tavo_floor_check(device ALLOW core)
function(tavo_floor_check folder)
  cmake_parse_arguments(F "" "" "ALLOW" ${ARGN})
  file(GLOB_RECURSE files ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
  set(allowed ${folder} ${F_ALLOW})
  foreach(f IN LISTS files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([a-z_]+)/.*" "\\1" dir "${line}")
      if(NOT dir IN_LIST allowed)
        message(FATAL_ERROR "${f}: '${line}' reaches above its floor (src/${folder} may include: ${allowed})")
      endif()
    endforeach()
  endforeach()
endfunction()

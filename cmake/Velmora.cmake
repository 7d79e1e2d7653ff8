# Project conventions for libraries, tests and benchmarks.
include(GoogleTest)

add_library(velmora_options INTERFACE)
target_compile_options(velmora_options INTERFACE -Wall -Wextra -Wpedantic)
target_include_directories(velmora_options INTERFACE
  ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform)
add_library(velmora::options ALIAS velmora_options)

# Adds every direct subfolder that has a CMakeLists.txt.
function(velmora_add_subdirectories)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()

# velmora_add_library(<name> SOURCES ... [DEPS public...] [PRIVATE_DEPS ...])
# A static library with the project's include roots and warnings; alias velmora::<name>.
function(velmora_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC velmora::options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  add_library(velmora::${name} ALIAS ${name})
endfunction()

# velmora_unity_build(<target> SOURCES <files>...)
# Compiles the named sources of a target as one translation unit; its other sources stay on
# their own. Meant for the sources that each include pinocchio's algorithms: its headers are
# then parsed and its class templates instantiated once per target instead of once per file
# (about half their compile time). Names at file scope, anonymous namespaces included, must
# differ between the grouped sources.
function(velmora_unity_build target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set_source_files_properties(${ARG_SOURCES} PROPERTIES UNITY_GROUP ${target})
endfunction()

# velmora_sanitized_keeps_optimization(<target>...)
# The sanitized build (Debug) compiles without optimisation; the named targets keep -O2 there,
# instrumented all the same. For the numerical kernels simulated devices run every millisecond
# of their time (a robot's weight through its linkages): unoptimised and instrumented one step
# costs over a millisecond, more than the time it simulates, and the devices answer too late.
function(velmora_sanitized_keeps_optimization)
  if(VELMORA_SANITIZE)
    foreach(_target IN LISTS ARGN)
      target_compile_options(${_target} PRIVATE -O2)
    endforeach()
  endif()
endfunction()

# velmora_add_executable(<name> SOURCES ... [DEPS ...])
function(velmora_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velmora::options ${ARG_DEPS})
endfunction()

# Test and benchmark processes may send only to 127.0.0.0/8: the device link's guard refuses
# any other destination.
function(_velmora_loopback_only name)
  target_compile_definitions(${name} PRIVATE VELMORA_LOOPBACK_ONLY)
  if(TARGET velmora_loopback_only)
    target_link_libraries(${name} PRIVATE velmora_loopback_only)
  endif()
endfunction()

# Tests that run real threads against simulated devices or peers (labels integration, interop,
# browser) keep their timing only when no other such test competes for the cores: they share one
# lock and run one at a time, while the light tests use the other cores. Their chain is the
# longest part of a test run, so they start first: ctest has no timings on a fresh build and
# otherwise starts tests in the order they are defined. Passed as test properties.
set(VELMORA_TIMING_SENSITIVE RESOURCE_LOCK velmora_timing_sensitive COST 1000)

# velmora_add_test(<name> SOURCES ... [DEPS ...] [LABELS unit|integration|interop|fuzz ...]
#                  [TIMEOUT seconds])
# A GoogleTest binary; each test case becomes a ctest entry carrying the labels.
function(velmora_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velmora::options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Test helpers shared between folders are included from the tests root.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  _velmora_loopback_only(${name})
  set(_scheduling)
  if("integration" IN_LIST ARG_LABELS OR "interop" IN_LIST ARG_LABELS OR "browser" IN_LIST ARG_LABELS)
    set(_scheduling ${VELMORA_TIMING_SENSITIVE})
  endif()
  # The cases are listed when the binary is linked, beside the build's other jobs, rather than
  # when ctest starts, where every fresh binary is listed one after another on one core
  # (10 CPU-s for the suite: 10-13 s before the first test on two cores). Listing starts the
  # binary, which loads libtorch and the other shared libraries; on a loaded two-core machine
  # that takes longer than the 5 s CMake allows by default.
  gtest_discover_tests(${name}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${_scheduling}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# velmora_add_benchmark(<name> SOURCES ... [DEPS ...] [SMOKE_ARGS ...])
# A benchmark binary under bench/; `make bench` runs them all. A short smoke run is part of
# ctest (label bench) so a broken benchmark is caught by `make test`. Without SMOKE_ARGS it is a
# Google Benchmark run at minimal time; a timing program of its own (a main of its own, no
# Google Benchmark cases) gives the arguments of its short run in SMOKE_ARGS.
function(velmora_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SMOKE_ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velmora::options ${ARG_DEPS})
  if(NOT ARG_SMOKE_ARGS)
    target_link_libraries(${name} PRIVATE benchmark::benchmark)
    set(ARG_SMOKE_ARGS --benchmark_min_time=0.001 --benchmark_filter=.)
  endif()
  _velmora_loopback_only(${name})
  set_property(GLOBAL APPEND PROPERTY VELMORA_BENCHMARKS ${name})
  add_test(NAME bench_smoke.${name} COMMAND ${name} ${ARG_SMOKE_ARGS})
  set_tests_properties(bench_smoke.${name} PROPERTIES LABELS bench TIMEOUT 300)
endfunction()

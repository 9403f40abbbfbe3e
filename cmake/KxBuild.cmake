# Build machinery shared by every component: warnings, sanitizers, and the
# kx_component / kx_fuzzers / kx_benchmarks helpers.

find_program(KX_CCACHE ccache)
if(KX_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${KX_CCACHE})
endif()

# Scores and codec estimates must be bit-identical for equal inputs: no
# contraction of floating-point expressions, never -ffast-math.
add_compile_options(-ffp-contract=off -fno-fast-math)

set(KX_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wimplicit-fallthrough -Wshadow
                -Wold-style-cast)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Checks the KX_GUARDED_BY / KX_REQUIRES annotations of support/kx/mutex.h.
  # Clang 14 also takes the aliases of a local class inside a function
  # template for unused when the class itself uses them: not a warning here.
  list(APPEND KX_WARNINGS -Wthread-safety -Wno-unused-local-typedef)
endif()
if(KX_WERROR)
  list(APPEND KX_WARNINGS -Werror)
endif()

if(KX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kx_source_links(<source> <out-var>): the libraries named in the source's
# line "// links: a b c" (fuzz targets and benchmarks declare theirs so).
function(kx_source_links source out)
  file(STRINGS ${source} lines REGEX "^// links:")
  set(libs "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^// links:[ ]*" "" names "${line}")
    separate_arguments(names)
    list(APPEND libs ${names})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# kx_threaded_tests(<list-var>): keeps the test sources that carry the line
# "// labels: threaded" (tests that start threads). The ThreadSanitizer build
# (KX_TSAN) builds and runs only those, under the ctest label "threaded".
function(kx_threaded_tests var)
  set(kept "")
  foreach(source IN LISTS ${var})
    file(STRINGS ${source} lines REGEX "^// labels:.*[ ]threaded([ ]|$)")
    if(lines)
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# Test binaries compile as unity builds: each batch of test sources is one
# translation unit, so gtest, gmock and our headers are parsed, and their
# inline code instrumented and compiled, once per batch rather than once per
# file. The test files of a component share one scope per batch, anonymous
# namespaces included: a test file whose helpers bear the names of another's
# wraps its anonymous namespace in one named after the file
# (namespace segment_writer_test { namespace { ... } }), which keeps its names
# to itself. KX_UNITY_TESTS=OFF compiles every test file on its own (quicker
# to rebuild one edited test).
option(KX_UNITY_TESTS "Compile the test binaries as unity builds" ON)
set(KX_UNITY_BATCH 8 CACHE STRING "Test sources per unity translation unit")
# Flags for the sources of test binaries and fuzz replays only, after the
# build type's: the test preset compiles them with -Og while the libraries
# they exercise keep -O1 (the tests' own code is most of the compile time and
# little of the run time).
set(KX_TEST_FLAGS "" CACHE STRING "Extra compile flags of the test sources")
separate_arguments(KX_TEST_FLAGS_LIST UNIX_COMMAND "${KX_TEST_FLAGS}")

# kx_test_sources(<target> [UNITY]): the settings of a test binary's sources.
function(kx_test_sources target)
  cmake_parse_arguments(ARG "UNITY" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${KX_TEST_FLAGS_LIST})
  if(ARG_UNITY AND KX_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${KX_UNITY_BATCH})
    # g++ takes a source included into the batch for a header and would warn
    # of every test's lambda that reaches a template in a header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# kx_component(<target> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#              [MODULES_IN <folder of src/>])
# One library from src/**/*.cpp (tests excluded) exposing include/, and one
# test binary <target>_tests from src/**/*_test.cpp and tests/*_test.cpp.
# DEPS are what the headers in include/ need and pass on to every user;
# PRIVATE_DEPS only the sources need (still linked into programs, but their
# headers reach no target above); the test binary gets both. A component
# with a module_order.txt gets the test <target>.module_order, which fails
# on an include against that order; MODULES_IN names the folder of src/
# that holds its modules when they are not src/'s own folders.
function(kx_component target)
  cmake_parse_arguments(ARG "" "MODULES_IN" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  file(GLOB cross_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  list(APPEND test_sources ${cross_tests})
  set(test_labels "")
  if(KX_TSAN)
    kx_threaded_tests(test_sources)
    set(test_labels threaded)
  endif()

  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${target} PRIVATE ${KX_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(KX_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target}_tests PRIVATE ${target} kx_testkit ${ARG_PRIVATE_DEPS}
                                                  ${ARG_TEST_DEPS}
                                                  GTest::gmock GTest::gtest_main)
    target_compile_options(${target}_tests PRIVATE ${KX_WARNINGS})
    kx_test_sources(${target}_tests UNITY)
    # Listing the tests of a sanitized binary can take seconds on a loaded
    # machine: give discovery far more than the 5 s it has by default.
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ENVIRONMENT "KX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                    LABELS "${test_labels}")
  endif()
  kx_testing_library(${target})
  kx_module_order_test(${target} "${ARG_MODULES_IN}")
endfunction()

# kx_module_order_test(<target> <folder of src/ holding the modules, or "">):
# the ctest of the component's module_order.txt, when it has one, over the
# headers of its one folder in include/ and its sources.
function(kx_module_order_test target modules_in)
  set(order ${CMAKE_CURRENT_SOURCE_DIR}/module_order.txt)
  if(NOT KX_TESTS OR NOT EXISTS ${order})
    return()
  endif()
  file(GLOB include_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/include
       ${CMAKE_CURRENT_SOURCE_DIR}/include/*)
  list(LENGTH include_dirs count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${target}: module_order.txt needs one folder in include/")
  endif()
  set(strip "")
  if(modules_in)
    set(strip -DSTRIP=${modules_in}/)
  endif()
  add_test(NAME ${target}.module_order
           COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR} -DORDER=${order}
                   -DNAME=${include_dirs} ${strip}
                   -P ${PROJECT_SOURCE_DIR}/scripts/check_module_order.cmake)
endfunction()

# kx_testing_library(<target>): the component's test-only helpers, when it has
# a testing/ folder: library <target>_testing exposing testing/include (the
# *_testing.h headers) from testing/src/**/*.cpp, with testing/src/**/*_test.cpp
# added to the test binary. Only test binaries, fuzz targets and benchmarks
# link it, so product code cannot include a helper.
function(kx_testing_library target)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  if(NOT EXISTS ${dir}/include OR NOT (KX_TESTS OR KX_FUZZ OR KX_BENCH))
    return()
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  if(KX_TSAN)
    kx_threaded_tests(test_sources)
  endif()
  if(lib_sources)
    add_library(${target}_testing STATIC ${lib_sources})
    # The helpers may share the component's own internal headers.
    target_include_directories(${target}_testing PUBLIC ${dir}/include
                                                 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target}_testing PUBLIC ${target})
    target_compile_options(${target}_testing PRIVATE ${KX_WARNINGS})
  else()
    add_library(${target}_testing INTERFACE)
    target_include_directories(${target}_testing INTERFACE ${dir}/include)
    target_link_libraries(${target}_testing INTERFACE ${target})
  endif()
  if(NOT KX_TESTS)
    # Built only for the fuzz targets and benchmarks that link it.
    set_target_properties(${target}_testing PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(TARGET ${target}_tests)
    target_sources(${target}_tests PRIVATE ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target}_testing)
  endif()
endfunction()

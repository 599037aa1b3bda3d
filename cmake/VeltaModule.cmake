# Helpers that let a module declare its library, its tests, its programs and
# its fuzz targets in a few lines.
#
#   velta_library(platform_base
#     SOURCES error.cpp text.cpp
#     DEPS Threads::Threads            # public
#     PRIVATE_DEPS OpenSSL::Crypto
#     PCH <string> <vector>            # precompiled headers (targets of 2+ units)
#     SEPARATE big_tables.cpp          # sources compiled on their own
#     BATCH 8                          # sources per unity unit, when not the default
#     [SHARED] [NO_UNITY])
#
#   velta_tests(platform_base
#     SOURCES tests/text_test.cpp
#     DEPS platform_base_testing)      # links gtest/gmock main and the library
#
#   velta_program(velta SOURCES main.cpp DEPS velta_core)
#   velta_fuzzer(der_fuzz SOURCES fuzz/der_fuzz.cpp DEPS tavsen_crypto)
#
# Every target sees the repository root as include root, so headers are
# included as "platform/base/guid.h".
#
# Libraries and test programs are unity builds: their sources are compiled in
# batches of VELTA_UNITY_BATCH_SIZE files, so the headers they share are parsed
# once per batch instead of once per file. Sources of one target must therefore
# not define two different things under one name at file scope (anonymous
# namespaces included). NO_UNITY compiles every source of a target on its own;
# SEPARATE names the few sources that are heavy enough alone (big template
# instantiation units) or cannot share a unit.

include_guard(GLOBAL)

set(VELTA_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

option(VELTA_UNITY "Compile libraries and tests as unity builds" ON)
set(VELTA_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity unit")

# velta_apply_unity(target no_unity separate [batch size])
function(velta_apply_unity target no_unity separate)
  if(NOT VELTA_UNITY OR no_unity)
    return()
  endif()
  set(batch ${VELTA_UNITY_BATCH_SIZE})
  if(ARGC GREATER 3 AND ARGV3)
    set(batch ${ARGV3})
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${batch})
  # A class of a source file whose member has a type of that file's anonymous
  # namespace is fine; in a unity unit the file is no longer the main file and
  # GCC would warn (clang has no such warning and would warn of the flag).
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(separate)
    set_source_files_properties(${separate} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# Test programs' own sources (test bodies, fixtures, GoogleTest's templates) are
# compiled without optimisation: that halves their compile time, and the code
# under test, in the libraries, keeps the build's optimisation (-Og with the
# sanitizers, or the run build's -O2) and its sanitizers. VELTA_TEST_OPTIMIZE=ON
# compiles them like everything else.
option(VELTA_TEST_OPTIMIZE "Optimise test program sources" OFF)

# The same holds for UndefinedBehaviorSanitizer's checks of every pointer use
# (alignment, null, object size, bounds, pointer overflow, dynamic type): in
# the unoptimised test sources they are a third of the compile time. Test
# sources keep AddressSanitizer and the other UBSan checks (overflow, shifts,
# bool and enum loads, missing returns, ...); the libraries under test keep
# every check. VELTA_TEST_FULL_UBSAN=ON gives test sources every check too.
option(VELTA_TEST_FULL_UBSAN "Every UBSan check in test program sources" OFF)

# Test programs are linked as position-dependent executables. In a PIE every
# pointer of the sanitizers' per-check data is a load-time relocation: about a
# quarter of a dev test program (80 MB of .rela.dyn) and a tenth of a second
# of every start, and ctest starts a test program once per test. The programs
# the tests run (the services, tools and drivers) stay PIE.
function(velta_apply_test_flags target)
  target_link_options(${target} PRIVATE -no-pie)
  if(NOT VELTA_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(VELTA_SANITIZE AND NOT VELTA_TEST_FULL_UBSAN)
    target_compile_options(${target} PRIVATE
      -fno-sanitize=alignment,null,object-size,bounds,pointer-overflow,vptr)
  endif()
endfunction()

function(velta_apply_common target)
  target_include_directories(${target} PUBLIC ${VELTA_ROOT})
  target_compile_definitions(${target} PUBLIC
    _TURN_OFF_PLATFORM_STRING BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ALLOW_DEPRECATED_HEADERS)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VELTA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Whether a precompiled header pays for itself: building it costs about as much
# as parsing its headers a few times, so a target compiled as a single unit
# (one unity batch, nothing SEPARATE) is better off without one.
function(velta_pch_pays out sources separate no_unity batch)
  list(LENGTH sources n_sources)
  list(LENGTH separate n_separate)
  if(NOT VELTA_UNITY OR no_unity)
    set(units ${n_sources})
  else()
    math(EXPR units "(${n_sources} - ${n_separate} + ${batch} - 1) / ${batch} + ${n_separate}")
  endif()
  if(units GREATER 1)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

function(velta_library name)
  cmake_parse_arguments(ARG "SHARED;INTERFACE;NO_UNITY" "BATCH" "SOURCES;DEPS;PRIVATE_DEPS;PCH;SEPARATE"
    ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH ${VELTA_UNITY_BATCH_SIZE})
  endif()
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${VELTA_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    # Every static library joins the link check (see velta_link_check).
    set_property(GLOBAL APPEND PROPERTY VELTA_STATIC_LIBRARIES ${name})
  endif()
  velta_apply_common(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  velta_pch_pays(pays "${ARG_SOURCES}" "${ARG_SEPARATE}" "${ARG_NO_UNITY}" ${ARG_BATCH})
  if(ARG_PCH AND pays)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  velta_apply_unity(${name} "${ARG_NO_UNITY}" "${ARG_SEPARATE}" ${ARG_BATCH})
endfunction()

# The program whose precompiled header (GoogleTest and GoogleMock) every test
# program without headers of its own reuses. Same flags as the test programs.
function(velta_test_pch)
  if(TARGET velta_test_pch)
    return()
  endif()
  add_executable(velta_test_pch ${VELTA_ROOT}/cmake/test_pch.cpp)
  velta_apply_common(velta_test_pch)
  velta_apply_test_flags(velta_test_pch)
  target_link_libraries(velta_test_pch PRIVATE GTest::gmock GTest::gtest_main)
  target_precompile_headers(velta_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

function(velta_tests module)
  if(NOT VELTA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_UNITY" "BATCH" "SOURCES;DEPS;PCH;SEPARATE" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH ${VELTA_UNITY_BATCH_SIZE})
  endif()
  set(target ${module}_tests)
  add_executable(${target} ${ARG_SOURCES})
  velta_apply_common(${target})
  velta_apply_test_flags(${target})
  target_link_libraries(${target} PRIVATE ${module} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  velta_pch_pays(pays "${ARG_SOURCES}" "${ARG_SEPARATE}" "${ARG_NO_UNITY}" ${ARG_BATCH})
  if(ARG_PCH AND pays)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
  else()
    # One precompiled GoogleTest header for every test program.
    velta_test_pch()
    target_precompile_headers(${target} REUSE_FROM velta_test_pch)
  endif()
  velta_apply_unity(${target} "${ARG_NO_UNITY}" "${ARG_SEPARATE}" ${ARG_BATCH})
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ENVIRONMENT "VELTA_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    DISCOVERY_TIMEOUT 60)
endfunction()

# A test that needs more than the suite's default time-out (scripts/test and
# scripts/stress-test give each test 300 s) states its own bound: `test` is the
# discovered test's name in `target`. The file is read after the target's
# discovered tests (it is listed after them), so it finds the test.
function(velta_test_timeout target test seconds)
  if(NOT VELTA_TESTS)
    return()
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${test}_timeout.cmake")
  file(GENERATE OUTPUT "${file}" CONTENT
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n  set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${seconds})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

function(velta_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velta_apply_common(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# The replaying main() of every fuzz target outside fuzz builds, compiled once
# (it does not depend on the harness: the entry point is resolved at link time).
function(velta_fuzz_replay_main)
  if(TARGET velta_fuzz_replay_main)
    return()
  endif()
  add_library(velta_fuzz_replay_main OBJECT ${VELTA_ROOT}/cmake/fuzz_replay_main.cpp)
  velta_apply_common(velta_fuzz_replay_main)
endfunction()

# A fuzz target keeps its seeds in fuzz/corpus/<name>/ and the inputs of
# fixed crashes in fuzz/reproducers/<name>/, beside its harness. With VELTA_FUZZ
# it is a libFuzzer program; otherwise, when tests are built, the same harness
# is linked with a plain main() and registered as a test that replays both
# folders, so the sanitizer builds catch regressions without clang.
function(velta_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(VELTA_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    velta_apply_common(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  elseif(VELTA_TESTS)
    velta_fuzz_replay_main()
    add_executable(${name} ${ARG_SOURCES})
    velta_apply_common(${name})
    # The harness is a test program's own source.
    velta_apply_test_flags(${name})
    target_link_libraries(${name} PRIVATE velta_fuzz_replay_main ${ARG_DEPS})
    add_test(NAME ${name}.replay
      COMMAND ${name} --require ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}
              ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/reproducers/${name})
  endif()
endfunction()

function(velta_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  velta_apply_common(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# Sanitizers and fuzzing instrument every target of the tree alike.
if(VELTA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELTA_FUZZ)
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# One program linking the whole of every static library of the tree, so a
# symbol defined in two libraries fails the build (a plain link would only pull
# the objects a program needs and could miss it). Called once, after every
# module folder.
function(velta_link_check)
  if(NOT VELTA_TESTS)
    return()
  endif()
  get_property(libs GLOBAL PROPERTY VELTA_STATIC_LIBRARIES)
  add_executable(link_check ${VELTA_ROOT}/cmake/link_check.cpp)
  velta_apply_common(link_check)
  set(archives)
  foreach(lib IN LISTS libs)
    list(APPEND archives $<TARGET_FILE:${lib}>)
  endforeach()
  # The archives whole first; the libraries again after them bring their own
  # dependencies (system libraries) in the usual way.
  target_link_libraries(link_check PRIVATE
    -Wl,--whole-archive ${archives} -Wl,--no-whole-archive ${libs})
  add_dependencies(link_check ${libs})
  add_test(NAME link_check COMMAND link_check)
  # The static and the shared logging library are both linked by design; the
  # run only shows that the program starts.
  set_tests_properties(link_check PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_odr_violation=0")
endfunction()

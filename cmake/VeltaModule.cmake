# Helpers that let a module declare its library, its tests, its programs and
# its fuzz targets in a few lines.
#
#   velta_library(platform_base
#     SOURCES error.cpp text.cpp
#     DEPS Threads::Threads            # public
#     PRIVATE_DEPS OpenSSL::Crypto
#     PCH <string> <vector>            # optional precompiled headers
#     [SHARED])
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

include_guard(GLOBAL)

set(VELTA_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

function(velta_apply_common target)
  target_include_directories(${target} PUBLIC ${VELTA_ROOT})
  target_compile_definitions(${target} PUBLIC
    _TURN_OFF_PLATFORM_STRING BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ALLOW_DEPRECATED_HEADERS)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VELTA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(velta_library name)
  cmake_parse_arguments(ARG "SHARED;INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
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
  endif()
  velta_apply_common(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

function(velta_tests module)
  if(NOT VELTA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  set(target ${module}_tests)
  add_executable(${target} ${ARG_SOURCES})
  velta_apply_common(${target})
  target_link_libraries(${target} PRIVATE ${module} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ENVIRONMENT "VELTA_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    DISCOVERY_TIMEOUT 60)
endfunction()

function(velta_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velta_apply_common(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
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
    add_executable(${name} ${ARG_SOURCES} ${VELTA_ROOT}/cmake/fuzz_replay_main.cpp)
    velta_apply_common(${name})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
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

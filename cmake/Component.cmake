# Helpers that give every component the same shape: one static library per component whose
# sources are the .cc files below its folder, one GoogleTest executable per component.

set(OSTREVANE_WARNINGS -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 takes the coroutine frame's sized delete of Asio's awaitable for a mismatched one, in
  # every file that runs an Asio coroutine; the warning is wrong there, so it is off for all.
  list(APPEND OSTREVANE_WARNINGS -Wno-mismatched-new-delete)
endif()
if(OSTREVANE_WERROR)
  list(APPEND OSTREVANE_WARNINGS -Werror)
endif()

if(OSTREVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(OSTREVANE_TSAN)
  # Asio fences with atomic_thread_fence, which the sanitizer does not model; its own reports stay on.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Unity builds: the sources of a library or test executable are compiled in batches, each batch
# one translation unit that includes its sources, so that the headers they share (Asio, the
# coroutine machinery, GoogleTest) are parsed and instantiated once per batch instead of once per
# file. The price: the file-local names of the files of one target share a translation unit, so
# two files of one namespace cannot both define the same name in an anonymous namespace, and a
# change to one file recompiles its whole batch. A source with compile definitions of its own
# stays alone (CMake keeps it out of the batches).

# ostrevane_unity(<target>)
# Compiles <target> in unity batches when OSTREVANE_UNITY is on. Each target helper below calls
# it, unless given NO_UNITY.
function(ostrevane_unity target)
  if(NOT OSTREVANE_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OSTREVANE_UNITY_BATCH_SIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a batch every source is an included file, which g++ takes for a header: it would warn of
    # each class that holds a type of the source's own anonymous namespace.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# ostrevane_component(<name> [DEPS <targets>...] [EXCLUDE <regex>] [NO_UNITY])
# Builds lib<name> from the .cc files below the current folder (less those matching EXCLUDE);
# headers are included as "<component>/path.h".
function(ostrevane_component name)
  cmake_parse_arguments(ARG "NO_UNITY" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${OSTREVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(NOT ARG_NO_UNITY)
    ostrevane_unity(${name})
  endif()
endfunction()

# ostrevane_library(<name> SOURCES <entries>... [DEPS <targets>...] [EXCLUDE <regex>] [NO_UNITY])
# Builds lib<name> from part of the current folder: each entry is a .cc file or a folder whose .cc
# files (recursively) belong to it, relative to the current folder, less those matching EXCLUDE.
# For a component whose tests need a slice of it, the slices are libraries of their own.
function(ostrevane_library name)
  cmake_parse_arguments(ARG "NO_UNITY" "EXCLUDE" "SOURCES;DEPS" ${ARGN})
  set(sources)
  foreach(entry ${ARG_SOURCES})
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${entry})
    if(IS_DIRECTORY ${path})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${path}/*.cc)
      list(APPEND sources ${found})
    elseif(EXISTS ${path})
      list(APPEND sources ${path})
    else()
      message(FATAL_ERROR "ostrevane_library(${name}): no such source ${entry}")
    endif()
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${OSTREVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(NOT ARG_NO_UNITY)
    ostrevane_unity(${name})
  endif()
endfunction()

# ostrevane_require_listed(<targets>...)
# Fails the configuration when a .cc file below the current folder belongs to none of the
# targets, so that a new file of a component split into libraries is never left out.
function(ostrevane_require_listed)
  set(listed)
  foreach(target ${ARGN})
    get_target_property(sources ${target} SOURCES)
    list(APPEND listed ${sources})
  endforeach()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(source ${all})
    if(NOT source IN_LIST listed)
      message(FATAL_ERROR "${source} belongs to none of the libraries ${ARGN}")
    endif()
  endforeach()
endfunction()

# ostrevane_test(<name> [DIRS <folders>...] [EXCLUDE <regex>] [DEPS <targets>...] [RESOURCE_LOCK <resource>]
#                [NO_UNITY])
# Builds <name>_tests from tests/<name>/**/*.cc (or from the given folders below tests/, less the
# files matching EXCLUDE) and registers each test with CTest. Tests of an executable with a
# RESOURCE_LOCK never run at the same time as each other.
function(ostrevane_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "RESOURCE_LOCK;EXCLUDE" "DEPS;DIRS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ${name})
  endif()
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_executable(${name}_tests ${sources})
  target_compile_options(${name}_tests PRIVATE ${OSTREVANE_WARNINGS})
  # The tests' own code is compiled without optimisation in the debug trees: that costs a third
  # less compile time, and the libraries the tests exercise keep the tree's optimisation level.
  target_compile_options(${name}_tests PRIVATE $<$<CONFIG:Debug>:-O0>)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} test_support GTest::gtest_main GTest::gmock)
  # Every test source includes GoogleTest: parsed once per executable, not once per file.
  target_precompile_headers(${name}_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  if(NOT ARG_NO_UNITY)
    ostrevane_unity(${name}_tests)
  endif()
  if(ARG_RESOURCE_LOCK)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# ostrevane_asio_pch(<target>)
# Precompiles the Asio headers that coroutine code of <target> uses.
function(ostrevane_asio_pch target)
  target_precompile_headers(${target} PRIVATE
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)
endfunction()

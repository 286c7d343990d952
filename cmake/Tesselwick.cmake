# Shared helpers for every target of ours.

# The update tests build the next version from the same source; every other build is the
# project's version.
set(TESSELWICK_VERSION_OVERRIDE "" CACHE STRING "A version in place of the project's (update tests only)")
if(TESSELWICK_VERSION_OVERRIDE)
  if(NOT TESSELWICK_VERSION_OVERRIDE MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "TESSELWICK_VERSION_OVERRIDE must be major.minor.patch")
  endif()
  set(TESSELWICK_VERSION "${TESSELWICK_VERSION_OVERRIDE}")
else()
  set(TESSELWICK_VERSION "${PROJECT_VERSION}")
endif()

# The front end ships the same version; the project version above is the one source.
file(READ ${PROJECT_SOURCE_DIR}/app/frontend/package.json _tw_package_json)
string(JSON _tw_frontend_version GET "${_tw_package_json}" version)
if(NOT _tw_frontend_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "app/frontend/package.json has version ${_tw_frontend_version}, the project "
                      "has ${PROJECT_VERSION}: set both to the same value")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/app/frontend/package.json)

function(tesselwick_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual)
  if(TESSELWICK_WERROR)
    # GCC 12 reports std::optional members as maybe-uninitialized at -O2, and std::string copies
    # as overlapping at -O3, where they are not.
    target_compile_options(${target} PRIVATE -Werror
      $<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized -Wno-error=restrict>)
  endif()
endfunction()

# Unity builds: each target's files are compiled a batch at a time as one file, so the standard
# library, the JSON library and GoogleTest are parsed once per batch instead of once per file;
# that is most of a whole build's CPU time. Files that include X11's headers stay alone: Xlib's
# macros (Status, Bool, None) would rename what a later file of the batch declares.
# windows.h without the old winsock.h (a batch may include winsock2.h after it) and without the
# min and max macros (a later file's std::min would meet them).
if(WIN32)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)
endif()
option(TESSELWICK_UNITY_BUILD "Compile each target's files in batches" ON)
set(CMAKE_UNITY_BUILD ${TESSELWICK_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

# Picks the platform files of a list: foo_posix/foo_x11/foo_linux on Linux, foo_win on Windows.
function(tesselwick_platform_sources out)
  set(result)
  foreach(src ${ARGN})
    if(src MATCHES "_x11\\.cc$")
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    if(src MATCHES "_win\\.cc$")
      if(WIN32)
        list(APPEND result ${src})
      endif()
    elseif(src MATCHES "_(posix|x11|linux)\\.cc$")
      if(NOT WIN32)
        list(APPEND result ${src})
      endif()
    else()
      list(APPEND result ${src})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Puts the shipped programs into the one program folder.
function(tesselwick_program_output)
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TESSELWICK_PROGRAM_DIR})
  endforeach()
endfunction()

# One test executable per directory, registered with CTest.
function(tesselwick_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TESSELWICK_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  tesselwick_warnings(${name})
  if(WIN32)
    target_link_libraries(${name} PRIVATE ${T_LIBS} tesselwick_gtest_win)
    set_property(GLOBAL APPEND PROPERTY TESSELWICK_WIN_TESTS ${name})
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT "e2e" IN_LIST T_LABELS)
      list(APPEND T_LABELS unit)
      tesselwick_unit_suite(${name})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# A unit suite's executable: the target `unit_tests` builds exactly these, and their tests carry
# the label "unit", so a reduced run (ctest -L unit) can never miss a new suite. Every test is
# labelled "unit" or "e2e"; scripts/test-deep.sh refuses a build where one is neither.
function(tesselwick_unit_suite target)
  set_property(GLOBAL APPEND PROPERTY TESSELWICK_UNIT_SUITES ${target})
endfunction()


# nlohmann/json: the Debian package natively; for the cross-build only its own header folder,
# never the whole of /usr/include.
add_library(tesselwick_json INTERFACE)
if(WIN32)
  set(_tw_json_shim ${CMAKE_BINARY_DIR}/json-shim)
  file(MAKE_DIRECTORY ${_tw_json_shim})
  file(CREATE_LINK /usr/include/nlohmann ${_tw_json_shim}/nlohmann SYMBOLIC)
  target_include_directories(tesselwick_json SYSTEM INTERFACE ${_tw_json_shim})
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  target_link_libraries(tesselwick_json INTERFACE nlohmann_json::nlohmann_json)
endif()

# GoogleTest for the cross-build, compiled from Debian's sources (there is no MinGW package). Its
# include folders hold only gtest/gmock, so the host's /usr/include stays off the path.
if(WIN32 AND TESSELWICK_TESTS)
  set(_tw_gtest_src /usr/src/googletest)
  if(NOT EXISTS ${_tw_gtest_src}/googletest/src/gtest-all.cc)
    message(FATAL_ERROR "GoogleTest sources not found in ${_tw_gtest_src} (Debian package googletest)")
  endif()
  add_library(tesselwick_gtest_win STATIC
    ${_tw_gtest_src}/googletest/src/gtest-all.cc
    ${_tw_gtest_src}/googlemock/src/gmock-all.cc
    ${_tw_gtest_src}/googletest/src/gtest_main.cc)
  target_include_directories(tesselwick_gtest_win SYSTEM PUBLIC
    ${_tw_gtest_src}/googletest/include ${_tw_gtest_src}/googlemock/include)
  target_include_directories(tesselwick_gtest_win PRIVATE
    ${_tw_gtest_src}/googletest ${_tw_gtest_src}/googlemock)
  # The test list for scripts/test-windows.sh (there is no CTest registration in the cross-build).
  set_property(GLOBAL PROPERTY TESSELWICK_WIN_TESTS "")
  # The X display fixture exists only natively; tests that use it carry the _x11 suffix, so here
  # the name links the loopback server alone (tests/support/).
  add_library(tw_testsupport INTERFACE)
  target_link_libraries(tw_testsupport INTERFACE tw_loopback_server)
endif()

# Precompiled headers: the JSON library, the standard headers most files use and, for tests,
# GoogleTest, parsed once per target instead of once per file. On by default with clang only,
# which loads a precompiled header lazily and so compiles a file in about half the CPU time;
# GCC's header of these is 100 MB, loaded whole, and made each file slower than parsing.
# Off with a compiler launcher: ccache cannot cache a file built on one.
if(CMAKE_CXX_COMPILER_LAUNCHER OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_tw_pch_default OFF)
else()
  set(_tw_pch_default ON)
endif()
option(TESSELWICK_PCH "Precompile the common headers of targets with several sources"
       ${_tw_pch_default})

function(tesselwick_pch target)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  # One file gains nothing: the header is parsed once either way.
  if(NOT TESSELWICK_PCH OR count LESS 3)
    return()
  endif()
  set(headers <algorithm> <chrono> <cstdint> <filesystem> <functional> <memory> <mutex>
              <optional> <string> <string_view> <thread> <vector> <nlohmann/json.hpp>)
  if(P_TEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# A directory's library from its sources: every *.cc except tests, filtered by platform suffix.
# Tests (*_test.cc) form one test executable per directory.
function(tesselwick_directory_library name)
  cmake_parse_arguments(D "" "" "LIBS;TEST_LIBS;EXCLUDE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources)
  set(test_sources)
  foreach(src ${all_sources})
    get_filename_component(base ${src} NAME)
    if(base IN_LIST D_EXCLUDE)
      continue()
    endif()
    if(base MATCHES "_test(_win|_posix|_x11|_linux)?\\.cc$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  tesselwick_platform_sources(lib_sources ${lib_sources})
  tesselwick_platform_sources(test_sources ${test_sources})
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${D_LIBS})
  tesselwick_warnings(${name})
  # base/ sits below the JSON library; every layer above it reaches it through tw_protocol.
  if(TARGET tw_protocol)
    tesselwick_pch(${name})
  endif()
  if(test_sources)
    tesselwick_test(${name}_test SOURCES ${test_sources} LIBS ${name} ${D_TEST_LIBS})
    if(TARGET ${name}_test)
      tesselwick_pch(${name}_test TEST)
    endif()
  endif()
endfunction()

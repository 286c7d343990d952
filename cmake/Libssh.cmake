# libssh for both builds, as one target: `tesselwick_libssh`. Both are static builds of Debian's
# source package with the patches in third_party/libssh/patches: natively on OpenSSL, built by
# scripts/libssh-build.sh when the build is configured; for the cross-build on mbedTLS, built by
# scripts/windows-deps.sh into a prefix (pass it as TESSELWICK_WIN_DEPS).

add_library(tesselwick_libssh INTERFACE)
if(WIN32)
  set(TESSELWICK_WIN_DEPS "" CACHE PATH
      "Prefix with the static Windows libssh and mbedTLS (the last line scripts/windows-deps.sh prints)")
  if(NOT TESSELWICK_WIN_DEPS OR NOT EXISTS "${TESSELWICK_WIN_DEPS}/lib/cmake/libssh")
    message(FATAL_ERROR "The Windows build needs libssh: run scripts/windows-deps.sh and pass "
                        "-DTESSELWICK_WIN_DEPS=<the prefix it prints>")
  endif()
  # libssh's exported target names Threads::Threads among its link libraries.
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)
  # A new prefix (a changed patch set) must not meet the folder found in the last one.
  unset(libssh_DIR CACHE)
  # The prefix lies outside the MinGW sysroot that the toolchain file confines searches to.
  find_package(libssh CONFIG REQUIRED PATHS "${TESSELWICK_WIN_DEPS}" NO_DEFAULT_PATH
               NO_CMAKE_FIND_ROOT_PATH)
  target_link_libraries(tesselwick_libssh INTERFACE ssh iphlpapi ws2_32)
  target_compile_definitions(tesselwick_libssh INTERFACE LIBSSH_STATIC)
else()
  # Run at every configure: the script answers from its cache unless the version, the patches or
  # the flags changed. An instrumented build gets a library instrumented the same way.
  list(JOIN TESSELWICK_INSTRUMENT_FLAGS " " _tw_libssh_instrument)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "TESSELWICK_LIBSSH_CC=${CMAKE_C_COMPILER}"
                          "TESSELWICK_LIBSSH_INSTRUMENT=${_tw_libssh_instrument}"
                          "${CMAKE_SOURCE_DIR}/scripts/libssh-build.sh"
                  OUTPUT_VARIABLE _tw_libssh_out RESULT_VARIABLE _tw_libssh_rc)
  if(NOT _tw_libssh_rc EQUAL 0)
    message(FATAL_ERROR "scripts/libssh-build.sh failed (${_tw_libssh_rc})")
  endif()
  string(STRIP "${_tw_libssh_out}" _tw_libssh_out)
  string(REGEX REPLACE ".*\n" "" _tw_libssh_prefix "${_tw_libssh_out}")
  # A patch added to the folder, not only a changed one, configures again.
  file(GLOB _tw_libssh_patches CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/third_party/libssh/patches/*.patch")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${CMAKE_SOURCE_DIR}/scripts/libssh-build.sh"
               "${CMAKE_SOURCE_DIR}/scripts/debian-source.sh" ${_tw_libssh_patches})
  # A changed patch set is a new prefix: the folder found last time must not stand.
  unset(libssh_DIR CACHE)
  find_package(libssh CONFIG REQUIRED PATHS "${_tw_libssh_prefix}" NO_DEFAULT_PATH)
  target_link_libraries(tesselwick_libssh INTERFACE ssh)
endif()

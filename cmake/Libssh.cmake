# libssh for both builds, as one target: `tesselwick_libssh`.
# Natively Debian's package (OpenSSL flavour); for the cross-build the static libssh on mbedTLS
# that scripts/windows-deps.sh builds into a prefix (pass it as TESSELWICK_WIN_DEPS).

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
  # The prefix lies outside the MinGW sysroot that the toolchain file confines searches to.
  find_package(libssh CONFIG REQUIRED PATHS "${TESSELWICK_WIN_DEPS}" NO_DEFAULT_PATH
               NO_CMAKE_FIND_ROOT_PATH)
  target_link_libraries(tesselwick_libssh INTERFACE ssh iphlpapi ws2_32)
  target_compile_definitions(tesselwick_libssh INTERFACE LIBSSH_STATIC)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
  target_link_libraries(tesselwick_libssh INTERFACE PkgConfig::LIBSSH)
endif()

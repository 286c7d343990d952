# Sanitizer and fuzzing builds (clang or GCC for the sanitizers, clang for the fuzz targets).
#   -DTESSELWICK_SANITIZE=address,undefined   ASan + UBSan, every UBSan finding fatal
#   -DTESSELWICK_SANITIZE=thread              TSan
#   -DTESSELWICK_FUZZ=ON                      libFuzzer targets in fuzz/ (clang only); every
#                                             library gets coverage instrumentation too

set(TESSELWICK_SANITIZE "" CACHE STRING "Sanitizers for every target: address,undefined or thread")
option(TESSELWICK_FUZZ "Build the libFuzzer targets (clang)" OFF)

# The compile flags of both go to the libraries built from source too (cmake/Libssh.cmake), so
# that the sanitizers check inside them and the fuzzer sees their branches.
set(TESSELWICK_INSTRUMENT_FLAGS "")
if(TESSELWICK_SANITIZE)
  if(TESSELWICK_SANITIZE MATCHES "thread" AND TESSELWICK_SANITIZE MATCHES "address")
    message(FATAL_ERROR "TESSELWICK_SANITIZE: thread cannot be combined with address")
  endif()
  list(APPEND TESSELWICK_INSTRUMENT_FLAGS -fsanitize=${TESSELWICK_SANITIZE})
  if(TESSELWICK_SANITIZE MATCHES "undefined")
    list(APPEND TESSELWICK_INSTRUMENT_FLAGS -fno-sanitize-recover=undefined)
  endif()
  add_link_options(-fsanitize=${TESSELWICK_SANITIZE})
endif()

if(TESSELWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSELWICK_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  list(APPEND TESSELWICK_INSTRUMENT_FLAGS -fsanitize=fuzzer-no-link)
endif()
if(TESSELWICK_INSTRUMENT_FLAGS)
  add_compile_options(${TESSELWICK_INSTRUMENT_FLAGS} -fno-omit-frame-pointer)
endif()

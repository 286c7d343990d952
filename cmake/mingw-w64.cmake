# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix thread model, for std::thread).
# cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tw_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tw_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tw_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_tw_mingw}-windres)

# Only the MinGW sysroot is searched for headers and libraries, never the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${_tw_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12's libstdc++ has no futex here: its semaphore waits on a shared condition variable whose
# notify can fall between check and wait, so a std::stop_callback ended while its callback runs on
# another thread could hang for good. winpthreads' POSIX semaphores have no such gap. The whole
# build takes it: the stop state's layout depends on it.
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")

# Self-contained executables: no libgcc/libstdc++/winpthread DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

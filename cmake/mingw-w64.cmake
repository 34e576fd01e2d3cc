# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# thread model, which std::thread and Qt need).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVT_WINDOWS_PREFIX="<Qt>;<GoogleTest>" ...
#
# scripts/windows-qt.sh builds that Qt and prints the whole line.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_vt_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_vt_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vt_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_vt_triple}-windres)
set(CMAKE_AR ${_vt_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_vt_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# Headers, libraries and packages of the target come from the mingw sysroot
# and from the prefixes in VT_WINDOWS_PREFIX (Qt, GoogleTest); programs from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_vt_triple} ${VT_WINDOWS_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VT_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

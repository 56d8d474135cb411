# Cross build of the Windows program with Debian's mingw-w64 (x86-64):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Another target triple or an installation elsewhere is chosen with
# -DWREX_MINGW_PREFIX=..., e.g. /opt/mingw/bin/x86_64-w64-mingw32.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WREX_MINGW_PREFIX "x86_64-w64-mingw32"
    CACHE STRING "Prefix of the mingw-w64 tool names")
set(CMAKE_C_COMPILER ${WREX_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${WREX_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${WREX_MINGW_PREFIX}-windres)

# Headers and libraries come from the cross sysroot only; programs run at
# build time are the build machine's.
get_filename_component(wrex_mingw_triple ${WREX_MINGW_PREFIX} NAME)
set(CMAKE_FIND_ROOT_PATH /usr/${wrex_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, whose C++
# library has std::thread and std::mutex). TOLVANE_WIN_PREFIX is the folder scripts/windows-deps
# built the libraries into; the test programs run under wine through wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TOLVANE_WIN_PREFIX AND DEFINED ENV{TOLVANE_WIN_PREFIX})
    set(TOLVANE_WIN_PREFIX $ENV{TOLVANE_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TOLVANE_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${TOLVANE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The library builds of scripts/windows-deps run nothing they build.
if(TOLVANE_WIN_PREFIX AND NOT TOLVANE_WIN_DEPS_BUILD)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows/wine-run --prefix ${TOLVANE_WIN_PREFIX})
    set(ENV{PKG_CONFIG_LIBDIR} ${TOLVANE_WIN_PREFIX}/lib/pkgconfig)
    set(ENV{PKG_CONFIG_PATH} "")
endif()

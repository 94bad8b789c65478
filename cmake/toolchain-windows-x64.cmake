# Cross build for Windows x64 with Debian's mingw-w64 compiler (POSIX thread
# model, for std::thread and std::jthread), against the libraries that
# scripts/windows-deps.sh cross-builds into its prefix. The prefix comes as
# ORBELUNE_WINDOWS_PREFIX, on the command line or in the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects read this file again without the cache: hand the
# prefix on through the environment.
if(ORBELUNE_WINDOWS_PREFIX)
  set(ENV{ORBELUNE_WINDOWS_PREFIX} "${ORBELUNE_WINDOWS_PREFIX}")
elseif(DEFINED ENV{ORBELUNE_WINDOWS_PREFIX})
  set(ORBELUNE_WINDOWS_PREFIX "$ENV{ORBELUNE_WINDOWS_PREFIX}")
endif()

# Libraries, headers and package files only from the mingw sysroot (zlib)
# and the prefix; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ORBELUNE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the Windows descriptions.
set(ENV{PKG_CONFIG_LIBDIR} "${ORBELUNE_WINDOWS_PREFIX}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Executables of the build (test discovery, ctest) run under Wine's 64-bit
# loader (Debian keeps it beside its wine wrapper, which wants 32-bit Wine).
find_program(ORBELUNE_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ORBELUNE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORBELUNE_WINE64})
endif()

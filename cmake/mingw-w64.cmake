# Cross-compiles the program for Windows x86-64 with Debian's mingw-w64
# (posix threads, for std::thread and std::jthread) and runs what the build
# runs (test discovery, tests) under Wine.
#
# The dependencies come from a prefix built by scripts/setup-windows, given
# as -DGW_WIN_DEPS=<prefix> or in the GW_WIN_DEPS environment variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(GW_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GW_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GW_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${GW_MINGW_HOST}-windres)
set(CMAKE_AR ${GW_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${GW_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT GW_WIN_DEPS AND DEFINED ENV{GW_WIN_DEPS})
  set(GW_WIN_DEPS "$ENV{GW_WIN_DEPS}")
endif()
set(GW_WIN_DEPS "${GW_WIN_DEPS}" CACHE PATH "Prefix of the cross-built Windows dependencies")
# Try-compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GW_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${GW_MINGW_HOST})
if(GW_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${GW_WIN_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} "${GW_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(Boost_INCLUDE_DIR "${GW_WIN_DEPS}/include" CACHE PATH "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no libgcc, libstdc++ or winpthread DLLs to ship.
set(ZLIB_USE_STATIC_LIBS ON)
# Libraries named by pkg-config files (-lz) resolve to static archives too,
# never to a DLL's import library.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS ON)
set(Boost_NO_BOOST_CMAKE ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Asio and Beast make more sections than a plain COFF object may hold in a
# build without optimisation. GCC does not align the Windows stack to the 32
# bytes it assumes when it spills AVX registers there, so the assembler
# writes those moves in their unaligned form, which runs at the same speed.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj -Wa,-muse-unaligned-vector-move")

find_program(GW_WINE wine)
if(GW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GW_WINE})
endif()

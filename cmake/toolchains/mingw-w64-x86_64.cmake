# Cross-builds for 64-bit Windows with Debian's MinGW-w64 GCC (the posix thread model: the
# win32 model has no std::thread). Libraries are searched only in the prefix of
# scripts/build-windows-deps, never in the build machine's /usr; everything links statically,
# so an executable needs no DLL beyond the system's. Test executables run through Wine
# (scripts/wine-run).
#
# The prefix: KORVANE_WIN_DEPS_PREFIX (cache variable or environment) when given, else the one
# that `scripts/build-windows-deps --print-prefix` names.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KORVANE_MINGW_TRIPLE}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${KORVANE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "Archive indexer")

get_filename_component(_korvane_repo "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

if(NOT KORVANE_WIN_DEPS_PREFIX AND DEFINED ENV{KORVANE_WIN_DEPS_PREFIX})
  set(KORVANE_WIN_DEPS_PREFIX "$ENV{KORVANE_WIN_DEPS_PREFIX}")
endif()
if(NOT KORVANE_WIN_DEPS_PREFIX)
  execute_process(
    COMMAND "${_korvane_repo}/scripts/build-windows-deps" --print-prefix
    OUTPUT_VARIABLE _korvane_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _korvane_prefix_status)
  if(NOT _korvane_prefix_status EQUAL 0)
    message(FATAL_ERROR "The Windows libraries are not built (expected in '${_korvane_prefix}'): "
                        "run scripts/build-windows-deps first.")
  endif()
  set(KORVANE_WIN_DEPS_PREFIX "${_korvane_prefix}")
endif()
set(KORVANE_WIN_DEPS_PREFIX "${KORVANE_WIN_DEPS_PREFIX}" CACHE PATH
    "Prefix of the cross-built Windows libraries")
# try_compile projects read this file again; the environment carries the prefix to them.
set(ENV{KORVANE_WIN_DEPS_PREFIX} "${KORVANE_WIN_DEPS_PREFIX}")

set(CMAKE_FIND_ROOT_PATH "${KORVANE_WIN_DEPS_PREFIX}")
set(CMAKE_PREFIX_PATH "${KORVANE_WIN_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC does not realign the stack for 32-byte vector spills on Windows (GCC bug 54412), so an
# aligned AVX move of a spilled value can fault; the assembler turns every aligned vector move
# into an unaligned one, which costs nothing on current processors.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${_korvane_repo}/scripts/wine-run")

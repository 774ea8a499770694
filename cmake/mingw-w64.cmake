# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread flavour) against the Qt
# that scripts/windows-toolchain.sh builds. WIN_CACHE points at its cache folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER /usr/bin/${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${MINGW_TRIPLET}-windres)
set(CMAKE_AR /usr/bin/${MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${MINGW_TRIPLET}-strip CACHE FILEPATH "")

if(NOT WIN_CACHE)
    if(DEFINED ENV{WIN_CACHE})
        set(WIN_CACHE $ENV{WIN_CACHE})
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(WIN_CACHE $ENV{XDG_CACHE_HOME}/korvanesti-win)
    else()
        set(WIN_CACHE $ENV{HOME}/.cache/korvanesti-win)
    endif()
endif()
set(WIN_CACHE ${WIN_CACHE} CACHE PATH "Cache folder of the Windows toolchain")
# try_compile projects re-read this file; they must see the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WIN_CACHE)

set(CMAKE_FIND_ROOT_PATH ${WIN_CACHE}/qt5 ${WIN_CACHE}/deps /usr/${MINGW_TRIPLET})
set(CMAKE_PREFIX_PATH ${WIN_CACHE}/qt5 ${WIN_CACHE}/deps)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not hand out the Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${WIN_CACHE}/deps/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The test programs run through Wine.
find_program(WINE_PROGRAM NAMES wine wine64)
if(WINE_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()

# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX
# thread model, which std::thread and std::mutex need): package
# g++-mingw-w64-x86-64-posix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELKO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELKO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELKO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VELKO_MINGW_PREFIX}-windres)
set(CMAKE_AR ${VELKO_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELKO_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VELKO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run on Linux through Wine.
find_program(VELKO_WINE wine)
if(VELKO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELKO_WINE})
endif()

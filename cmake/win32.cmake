# The system functions on Windows (velko_win32) and their test
# (win32_system_test), built when the target system is Windows: natively, or
# cross-compiled with cmake/mingw-toolchain.cmake (tests/win32/run.sh builds
# them so and runs the test under Wine).
#
# Included from a project that may or may not define velko_common: without it,
# the two sources of src/common these files need (the shortcut keys and UTF-8)
# are built here.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  return()
endif()

set(VELKO_WIN32_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

if(TARGET velko_common)
  set(VELKO_WIN32_CORE velko_common)
else()
  add_library(velko_win32_core STATIC ${VELKO_WIN32_ROOT}/src/common/shortcut_keys.cpp ${VELKO_WIN32_ROOT}/src/common/utf8.cpp)
  target_include_directories(velko_win32_core PUBLIC ${VELKO_WIN32_ROOT}/src)
  set(VELKO_WIN32_CORE velko_win32_core)
endif()

add_library(velko_win32 STATIC
  ${VELKO_WIN32_ROOT}/src/desktop/shortcut_uses.cpp
  ${VELKO_WIN32_ROOT}/src/desktop/win32/utf16.cpp
  ${VELKO_WIN32_ROOT}/src/desktop/win32/win32_platform.cpp
  ${VELKO_WIN32_ROOT}/src/desktop/win32/win32_keys.cpp
  ${VELKO_WIN32_ROOT}/src/desktop/win32/win32_system.cpp
)
target_include_directories(velko_win32 PUBLIC ${VELKO_WIN32_ROOT}/src)
target_compile_definitions(velko_win32 PUBLIC UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
# user32: windows, hotkeys, input, clipboard; shell32 and ole32: the known
# folders; uuid: FOLDERID_RoamingAppData.
target_link_libraries(velko_win32 PUBLIC ${VELKO_WIN32_CORE} user32 shell32 ole32 uuid)

# Programs that run on a machine (or a Wine prefix) without the compiler's
# DLLs: the C and C++ runtimes and winpthreads linked in.
function(velko_win32_static_program target)
  if(MINGW)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
endfunction()

if(NOT DEFINED VELKO_BUILD_TESTS OR VELKO_BUILD_TESTS)
  if(NOT TARGET GTest::gtest)
    # GoogleTest from its sources (Debian: package googletest), built with
    # this project's compiler.
    set(VELKO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${VELKO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  endif()

  add_executable(win32_system_test
    ${VELKO_WIN32_ROOT}/tests/win32/win32_text_test.cpp
    ${VELKO_WIN32_ROOT}/tests/win32/win32_keys_test.cpp
    ${VELKO_WIN32_ROOT}/tests/win32/win32_system_test.cpp
    ${VELKO_WIN32_ROOT}/tests/win32/win32_test_support.cpp
  )
  target_include_directories(win32_system_test PRIVATE ${VELKO_WIN32_ROOT}/tests/win32 ${VELKO_WIN32_ROOT}/tests)
  target_link_libraries(win32_system_test PRIVATE velko_win32 GTest::gtest GTest::gtest_main)
  velko_win32_static_program(win32_system_test)
endif()

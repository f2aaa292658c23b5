// <windows.h> for the files that also use the project's modifier names.
//
// <windows.h> defines MOD_ALT, MOD_CONTROL and MOD_SHIFT as macros, which
// would replace velko::MOD_ALT and its neighbours (main/shortcut.h) wherever
// they are written after it. This header declares the project's names first,
// keeps the values of the macros under other names and removes the macros.
// Include it instead of <windows.h>, before any other Windows header.
#pragma once

#include "main/shortcut.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace velko::desktop::win32 {

// The modifier flags of RegisterHotKey.
inline constexpr UINT HOTKEY_ALT = MOD_ALT;
inline constexpr UINT HOTKEY_CONTROL = MOD_CONTROL;
inline constexpr UINT HOTKEY_SHIFT = MOD_SHIFT;
inline constexpr UINT HOTKEY_WIN = MOD_WIN;
inline constexpr UINT HOTKEY_NOREPEAT = MOD_NOREPEAT;

}  // namespace velko::desktop::win32

#undef MOD_ALT
#undef MOD_CONTROL
#undef MOD_SHIFT

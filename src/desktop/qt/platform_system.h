// The system functions of the platform the program is built for.
#pragma once

#ifdef _WIN32
#include "desktop/win32/win32_system.h"
#else
#include "desktop/x11/x11_system.h"
#endif

namespace velko::desktop::qt {

#ifdef _WIN32
using PlatformSystem = win32::Win32System;
#else
using PlatformSystem = x11::X11System;
#endif

}  // namespace velko::desktop::qt

// How the window's page is drawn. The page is small and mostly transparent:
// the web engine rasterises and composites it in software, Qt draws the
// window with its software scene graph, and no GL driver is loaded at all.
// With GL (on this desktop, Mesa's software GL) the program and its helpers
// took about 40 MB more idle and 100 MB more with the window shown, for no
// gain in speed. Transparency on a compositing desktop stays as it was.
#pragma once

namespace velko::desktop::qt {

// Before the application object is built: selects software rendering through
// the environment (Qt's xcb GL integration off, Qt Quick's software backend,
// Chromium's --disable-gpu). A user who sets QT_QUICK_BACKEND keeps Qt's and
// Chromium's own choices.
void choose_software_rendering();

}  // namespace velko::desktop::qt

// How the web engine runs the window's page, chosen for a page that is small,
// local and mostly transparent, so as to take little memory:
//
// - It is drawn in software: Chromium rasterises and composites it without
//   GPU (--disable-gpu), Qt draws the window with its software scene graph,
//   and Qt's xcb GL integration is off, so no GL driver is loaded at all.
//   With GL (on Xvfb, Mesa's software GL, whose LLVM alone is 28 MB) the
//   program and its helpers took about 40 MB more idle and 100 MB more with
//   the window shown, and drew its first frame no sooner. Transparency on a
//   compositing desktop is kept. The warnings of Qt and of the web engine
//   that they found no GL are not passed on. A user who sets
//   QT_QUICK_BACKEND keeps Qt's and Chromium's own choice instead (and Qt
//   then shares its GL contexts with the engine).
// - No unsandboxed zygote (--no-unsandboxed-zygote): it only starts helpers
//   that run without the sandbox (GPU, some utilities), and the GPU work runs
//   in the program's own process here; the renderer keeps its sandboxed
//   zygote. About 8 MB.
#pragma once

namespace velko::desktop::qt {

// Before the application object is built: sets the environment (Qt's
// variables, QTWEBENGINE_CHROMIUM_FLAGS, to which the flags are added after
// the user's own). Returns whether the page may be drawn with GL, in which
// case Qt must share its GL contexts with the web engine.
bool choose_web_engine_settings();

}  // namespace velko::desktop::qt

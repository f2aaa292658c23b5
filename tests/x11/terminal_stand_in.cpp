// A stand-in for a terminal emulator that no list of names knows: a window
// whose WM_CLASS names nothing known and which sets no _NET_WM_PID, in a
// process that holds a pseudo-terminal master (first argument `pty`) or
// none (`plain`). With a second argument, that text is selected in it: it
// owns PRIMARY with its window and serves the text as UTF8_STRING.
//
// It writes to standard output, one line each: `window ID` (decimal) once
// the window is made, `press KEYSYM STATE` and `release KEYSYM STATE` for
// each key event its window receives, `served` for each text it sends. It
// runs until it is ended.
#include <fcntl.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

// X headers last: they define macros (None, Status, Bool, ...).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "stand_in_reply.h"

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return 2;
    const bool pty = std::strcmp(argv[1], "pty") == 0;
    if (!pty && std::strcmp(argv[1], "plain") != 0) return 2;
    // Held for the whole run, as a terminal holds the master side of the
    // pseudo-terminal its shell runs on.
    if (pty && posix_openpt(O_RDWR | O_NOCTTY) < 0) return 1;

    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    XSetErrorHandler(ignore_errors);

    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    XClassHint names{const_cast<char*>("velko-stand-in"), const_cast<char*>("Velko-stand-in")};
    XSetClassHint(display, window, &names);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask);
    XMapWindow(display, window);
    const std::string text = argc == 3 ? argv[2] : "";
    if (argc == 3) XSetSelectionOwner(display, XA_PRIMARY, window, CurrentTime);
    XSync(display, False);
    std::printf("window %lu\n", window);
    std::fflush(stdout);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress || event.type == KeyRelease) {
            const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
            std::printf("%s %s %u\n", event.type == KeyPress ? "press" : "release", name ? name : "?",
                        event.xkey.state);
        } else if (event.type == SelectionRequest) {
            if (answer_selection_request(display, event.xselectionrequest, &text)) std::printf("served\n");
        }
        std::fflush(stdout);
    }
}

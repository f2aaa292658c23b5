// A stand-in for a desktop clipboard manager: each time another program
// takes the CLIPBOARD selection, it reads the text (UTF8_STRING) and takes
// the selection over with that same text at once, then serves it. It writes
// its window id, in decimal, to the file named by its one argument, then
// runs until it is ended.
#include <cstdio>
#include <cstring>
#include <string>

// X headers last: they define macros (None, Status, Bool, ...).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "stand_in_reply.h"

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    XSetErrorHandler(ignore_errors);
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base)) return 1;
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom property = XInternAtom(display, "STAND_IN_TEXT", False);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XFixesSelectSelectionInput(display, DefaultRootWindow(display), clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(display, False);
    if (FILE* file = std::fopen(argv[1], "w")) {
        std::fprintf(file, "%lu\n", window);
        std::fclose(file);
    }

    std::string text;
    bool owned = false;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == event_base + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.owner == window || notify.owner == None) continue;
            owned = false;
            XConvertSelection(display, clipboard, utf8, property, window, notify.selection_timestamp);
            XFlush(display);
        } else if (event.type == SelectionNotify) {
            if (event.xselection.property == None) continue;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                                   &count, &after, &data) != Success)
                continue;
            text.assign(reinterpret_cast<const char*>(data), count);
            XFree(data);
            XSetSelectionOwner(display, clipboard, window, CurrentTime);
            owned = XGetSelectionOwner(display, clipboard) == window;
        } else if (event.type == SelectionRequest) {
            answer_selection_request(display, event.xselectionrequest, owned ? &text : nullptr);
        } else if (event.type == SelectionClear) {
            owned = false;
        }
    }
}

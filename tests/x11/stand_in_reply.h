// The answer of the stand-in programs (clipboard manager, terminal) to a
// request for a selection they own: TARGETS, and the text as UTF8_STRING.
// Include after the X headers.
#pragma once

#include <string>

// Answers `request` with `text`, or refuses it when `text` is null or the
// target is another. Returns whether the text itself was sent.
inline bool answer_selection_request(Display* display, const XSelectionRequestEvent& request, const std::string* text) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    if (text && request.target == targets) {
        const Atom offered[] = {targets, utf8};
        XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        reply.property = request.property;
    } else if (text && request.target == utf8) {
        XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text->data()), static_cast<int>(text->size()));
        reply.property = request.property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
    return reply.property != None && request.target == utf8;
}

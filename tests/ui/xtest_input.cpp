/*
 * Sends synthetic keys and clicks to the X server over one display connection that the object
 * opens and closes. Callers check ok() first, because the input and grab methods use the pointer
 * untested. Each of those methods queues its requests and ends with XSync, so the server has
 * processed them before the call returns.
 */
#include "xtest_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace korvane::testing {

namespace {

Display* as_display(void* display) {
    return static_cast<Display*>(display);
}

// Maps name to keysym to keycode under the current keyboard mapping; an unknown name gives 0.
KeyCode keycode(Display* display, const std::string& name) {
    return XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
}

}  // namespace

XTestInput::XTestInput() : display_(XOpenDisplay(nullptr)) {}

XTestInput::~XTestInput() {
    if (display_ != nullptr) {
        XCloseDisplay(as_display(display_));
    }
}

void XTestInput::key(const std::string& keysym_name) {
    Display* display = as_display(display_);
    const KeyCode code = keycode(display, keysym_name);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    XSync(display, False);
}

void XTestInput::click(int x, int y) {
    Display* display = as_display(display_);
    // Motion goes first because the button events land wherever the pointer is.
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XSync(display, False);
}

void XTestInput::grab_key(const std::string& keysym_name) {
    Display* display = as_display(display_);
    XGrabKey(display, keycode(display, keysym_name), 0, DefaultRootWindow(display), False,
             GrabModeAsync, GrabModeAsync);
    XSync(display, False);
}

void XTestInput::ungrab_key(const std::string& keysym_name) {
    Display* display = as_display(display_);
    XUngrabKey(display, keycode(display, keysym_name), 0, DefaultRootWindow(display));
    XSync(display, False);
}

}  // namespace korvane::testing

#pragma once

// Real synthetic input for the Xvfb suites: a display connection of the test's own that sends
// keys and clicks through XTest (which, unlike XSendEvent, passes through grabs as a user's
// input does), and can hold a key grab as another program would. Xlib stays in the .cpp:
// its macros clash with Qt's headers.

#include <string>

namespace korvane::testing {

class XTestInput {
  public:
    XTestInput();
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    [[nodiscard]] bool ok() const { return display_ != nullptr; }
    // A press and release of the key named by its keysym ("F8", "Caps_Lock").
    void key(const std::string& keysym_name);
    // A left click at a point of the screen.
    void click(int x, int y);
    // Grabs / releases a key on the root window, without modifiers, as another client.
    void grab_key(const std::string& keysym_name);
    void ungrab_key(const std::string& keysym_name);

  private:
    void* display_;
};

}  // namespace korvane::testing

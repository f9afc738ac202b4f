#pragma once

// A window that runs every posted call at once on the posting thread and shows nothing: for
// suites that drive the core on one thread and assert on the game, not on the window.

#include <functional>

#include "support/ui_port.h"

namespace korvane::testing {

class DirectUi : public UiPort {
  public:
    void ui_call(std::function<void()> fn) override { fn(); }
};

}  // namespace korvane::testing

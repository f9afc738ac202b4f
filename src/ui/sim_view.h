#pragma once

// A small window that shows the simulated game's frames as they change, so whoever runs
// `korvane --simulate` watches Korvane play.

#include <QLabel>
#include <QTimer>

#include "platform/platform.h"

namespace korvane::ui {

class SimView final : public QLabel {
  public:
    // The view's size when the screen has room (the game's 16 : 9).
    static constexpr QSize kLargestSize{640, 360};

    explicit SimView(platform::Screen& screen, QWidget* parent = nullptr);
    // Grabs and shows one frame now.
    void refresh();

  private:
    platform::Screen& screen_;
    QTimer timer_;
};

}  // namespace korvane::ui

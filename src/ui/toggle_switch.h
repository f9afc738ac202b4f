#pragma once

// The window's switch: a rounded track with a sliding knob and a caption beside it. A user's
// click toggles it and emits clicked(); setChecked() from code does not.

#include <QAbstractButton>
#include <QColor>

namespace korvane::ui {

class ToggleSwitch : public QAbstractButton {
  public:
    ToggleSwitch(const QString& text, const QColor& on_colour, QWidget* parent = nullptr);

    [[nodiscard]] QColor on_colour() const { return on_colour_; }
    [[nodiscard]] QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor on_colour_;
};

}  // namespace korvane::ui

/*
 * Paints a checkable button as a track, a knob and a caption, with the colours and the knob's
 * place derived from the checked state at each paint.
 */
#include "ui/toggle_switch.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/ui_style.h"

namespace korvane::ui {

namespace {

constexpr int kTrackWidth = 36;
constexpr int kTrackHeight = 18;
constexpr int kGap = 8;

}  // namespace

ToggleSwitch::ToggleSwitch(const QString& text, const QColor& on_colour, QWidget* parent)
    : QAbstractButton(parent), on_colour_(on_colour) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFont(ui_font(FontUse::small));
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics metrics(font());
    // Two spare pixels follow the caption, and the height fits the taller of track and text.
    return {kTrackWidth + kGap + metrics.horizontalAdvance(text()) + 2,
            std::max(kTrackHeight + 4, metrics.height() + 4)};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int top = (height() - kTrackHeight) / 2;
    // The half-pixel offset centres the antialiased edge on the pixel grid.
    const QRectF track(0.5, top + 0.5, kTrackWidth - 1, kTrackHeight - 1);
    QColor track_colour = isChecked() ? on_colour_ : QColor(ui_color("line"));
    // Hovering changes the track only while the switch is off, so the on colour stays
    // recognisable.
    if (underMouse() && !isChecked()) {
        track_colour = QColor(ui_color("button_hover"));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(track_colour);
    painter.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
    const double knob = kTrackHeight - 6;
    // The knob is 18 - 6 = 12 wide and keeps 3 pixels from the edge: x is 3 when off and 36 - 3 -
    // 12 = 21 when on.
    const double knob_x = isChecked() ? kTrackWidth - 3 - knob : 3;
    painter.setBrush(QColor("#FFFFFF"));
    painter.drawEllipse(QRectF(knob_x, top + 3, knob, knob));
    painter.setPen(QColor(ui_color("text")));
    painter.setFont(font());
    const QRect text_rect(kTrackWidth + kGap, 0, width() - kTrackWidth - kGap, height());
    painter.drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace korvane::ui

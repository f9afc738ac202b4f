/*
 * Shows a screenshot scaled to the widget and turns left-button drags into rectangles in
 * screenshot pixels. The mouse handlers convert each view point with window_point, and painting
 * goes back through view_rect; both use the same mapping, so what is drawn lies where the user
 * dragged. A finished drag is only reported through on_dragged: the stored selection and
 * transparent parts change when the owner calls their setters.
 */
#include "ui/capture_canvas.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/ui_style.h"

namespace korvane::ui {

ViewMapping fit_mapping(QSize image, QSize view) {
    // The default mapping has scale 1, which keeps the divisions here and in window_point away
    // from zero.
    if (image.isEmpty() || view.isEmpty()) {
        return {};
    }
    // The smaller ratio lets both sides fit: a 1920x1080 image in a 960x600 view gets scale 0.5,
    // is drawn 960x540 and sits 30 pixels down.
    const double scale = std::min(static_cast<double>(view.width()) / image.width(),
                                  static_cast<double>(view.height()) / image.height());
    return ViewMapping{scale, (view.width() - image.width() * scale) / 2.0,
                       (view.height() - image.height() * scale) / 2.0};
}

QPoint window_point(const ViewMapping& mapping, QPointF view_point, QSize image) {
    const double x = std::lround((view_point.x() - mapping.offset_x) / mapping.scale);
    const double y = std::lround((view_point.y() - mapping.offset_y) / mapping.scale);
    // The upper limit is the width itself, not the last pixel's index, so a drag across the whole
    // picture from 0 to 1920 yields the full width of 1920.
    return QPoint(static_cast<int>(std::clamp(x, 0.0, static_cast<double>(image.width()))),
                  static_cast<int>(std::clamp(y, 0.0, static_cast<double>(image.height()))));
}

platform::Rect rect_between(QPoint a, QPoint b) {
    // Works for a drag in any direction: (300, 200) to (100, 250) gives x 100, y 200, width 200,
    // height 50.
    return platform::Rect{std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(b.x() - a.x()),
                          std::abs(b.y() - a.y())};
}

CaptureCanvas::CaptureCanvas(QWidget* parent) : QWidget(parent) {
    setMinimumSize(480, 270);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setCursor(Qt::CrossCursor);
    // Move events are wanted only while a button is held.
    setMouseTracking(false);
}

void CaptureCanvas::set_screenshot(const QImage& image) {
    image_ = image;
    // A drag in progress is dropped because its points are pixels of the previous picture. The
    // selection and transparent parts stay until their own setters replace them.
    drag_start_.reset();
    drag_now_.reset();
    update();
}

void CaptureCanvas::set_selection(std::optional<platform::Rect> rect) {
    selection_ = rect;
    update();
}

void CaptureCanvas::set_transparent(std::vector<platform::Rect> parts) {
    transparent_ = std::move(parts);
    update();
}

ViewMapping CaptureCanvas::mapping() const {
    // Computed from the current sizes on each call, so resizing the widget needs no extra
    // bookkeeping.
    return fit_mapping(image_.size(), size());
}

QRectF CaptureCanvas::view_rect(const platform::Rect& r) const {
    const ViewMapping m = mapping();
    return QRectF(m.offset_x + r.x * m.scale, m.offset_y + r.y * m.scale, r.width * m.scale,
                  r.height * m.scale);
}

void CaptureCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(ui_color("panel_2")));
    if (image_.isNull()) {
        painter.setPen(QColor(ui_color("muted")));
        painter.setFont(ui_font(FontUse::body));
        painter.drawText(rect(), Qt::AlignCenter,
                         QStringLiteral("尚无截图：打开游戏中对应的画面后，点击“截取游戏画面”"));
        return;
    }
    const ViewMapping m = mapping();
    const QRectF target(m.offset_x, m.offset_y, image_.width() * m.scale,
                        image_.height() * m.scale);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image_);
    // Painting order matters: the picture goes first, and the rectangles and the live drag outline
    // go over it.
    for (const platform::Rect& t : transparent_) {
        const QRectF r = view_rect(t);
        painter.fillRect(r, QBrush(QColor(255, 69, 58, 90), Qt::BDiagPattern));
        painter.setPen(QPen(QColor(ui_color("red")), 1.5, Qt::DashLine));
        painter.drawRect(r);
    }
    if (selection_) {
        painter.setPen(QPen(QColor(ui_color("blue")), 2.0));
        painter.drawRect(view_rect(*selection_));
    }
    if (drag_start_ && drag_now_) {
        const QColor colour =
            mode_ == DragMode::image ? QColor(ui_color("yellow")) : QColor(ui_color("red"));
        painter.setPen(QPen(colour, 1.5, Qt::DashLine));
        painter.drawRect(view_rect(rect_between(*drag_start_, *drag_now_)));
    }
}

void CaptureCanvas::mousePressEvent(QMouseEvent* event) {
    // A drag can start only with a picture present; the move and release handlers rely on this by
    // testing drag_start_ alone.
    if (image_.isNull() || event->button() != Qt::LeftButton) {
        return;
    }
    // Kept in window pixels, so the start stays on the same spot of the picture even if the widget
    // is resized mid-drag.
    drag_start_ = window_point(mapping(), event->position(), image_.size());
    drag_now_ = drag_start_;
    update();
}

void CaptureCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (!drag_start_) {
        return;
    }
    drag_now_ = window_point(mapping(), event->position(), image_.size());
    update();
}

void CaptureCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (!drag_start_ || event->button() != Qt::LeftButton) {
        return;
    }
    // Uses the release position itself, not the last move event, and must be computed before
    // drag_start_ is cleared.
    const platform::Rect r =
        rect_between(*drag_start_, window_point(mapping(), event->position(), image_.size()));
    // The drag is over before on_dragged runs, so the handler can call the setters without a
    // leftover outline being painted.
    drag_start_.reset();
    drag_now_.reset();
    update();
    // A click without a drag leaves the rectangles as they are.
    if (r.width > 0 && r.height > 0 && on_dragged) {
        on_dragged(r, mode_);
    }
}

}  // namespace korvane::ui

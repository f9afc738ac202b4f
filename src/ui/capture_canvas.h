#pragma once

// The screenshot of the game window in the capture dialog, scaled to fit the widget: the
// user drags the image's rectangle on it, or the transparent parts of an alpha image, and it
// draws both. Everything it reports is in window pixels (the screenshot's own pixels).

#include <QImage>
#include <QPoint>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace korvane::ui {

// Where a picture of `image` pixels sits when scaled to fit a view of `view` pixels, kept
// in proportion and centred.
struct ViewMapping {
    double scale = 1.0;  // view pixels per window pixel
    double offset_x = 0.0;
    double offset_y = 0.0;
};
[[nodiscard]] ViewMapping fit_mapping(QSize image, QSize view);

// The window pixel under a view point, limited to the picture.
[[nodiscard]] QPoint window_point(const ViewMapping& mapping, QPointF view_point, QSize image);

// The rectangle between two window points, both corners' pixels included.
[[nodiscard]] platform::Rect rect_between(QPoint a, QPoint b);

enum class DragMode { image, transparent };

class CaptureCanvas final : public QWidget {
  public:
    explicit CaptureCanvas(QWidget* parent = nullptr);

    void set_screenshot(const QImage& image);
    void set_selection(std::optional<platform::Rect> rect);
    void set_transparent(std::vector<platform::Rect> parts);
    void set_mode(DragMode mode) { mode_ = mode; }
    [[nodiscard]] DragMode mode() const { return mode_; }
    [[nodiscard]] ViewMapping mapping() const;
    [[nodiscard]] QSize screenshot_size() const { return image_.size(); }

    // A drag ended: the rectangle in window pixels and the mode it was made in.
    std::function<void(const platform::Rect&, DragMode)> on_dragged;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    [[nodiscard]] QRectF view_rect(const platform::Rect& r) const;

    QImage image_;
    std::optional<platform::Rect> selection_;
    std::vector<platform::Rect> transparent_;
    DragMode mode_ = DragMode::image;
    std::optional<QPoint> drag_start_;  // window pixels
    std::optional<QPoint> drag_now_;
};

}  // namespace korvane::ui

/*
 * Polls the simulated screen on a timer and shows each frame scaled into the label with its
 * proportions kept. A grab that throws or gives no usable frame leaves the previous picture in
 * place.
 */
#include "ui/sim_view.h"

#include <QImage>
#include <QPixmap>

#include "ui/app_icon.h"

namespace korvane::ui {

namespace {

// The time between two grabs, in milliseconds; it gives at most about 6 to 7 frames a second.
constexpr int kRefreshMs = 150;

}  // namespace

SimView::SimView(platform::Screen& screen, QWidget* parent) : QLabel(parent), screen_(screen) {
    setWindowTitle(QStringLiteral("模拟游戏画面 - Korvane"));
    setObjectName(QStringLiteral("sim_view"));
    setWindowIcon(app_icon());
    setFixedSize(kLargestSize);
    setAlignment(Qt::AlignCenter);
    setStyleSheet(QStringLiteral("background-color: #000000;"));
    connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_.start(kRefreshMs);
}

void SimView::refresh() {
    std::optional<platform::ImageBuffer> frame;
    try {
        frame = screen_.grab_virtual(std::nullopt);
    } catch (...) {
        return;
    }
    if (!frame || frame->width <= 0 || frame->height <= 0) {
        return;
    }
    const QImage::Format format =
        frame->order == platform::PixelOrder::BGRA ? QImage::Format_ARGB32 : QImage::Format_BGR888;
    if (frame->order == platform::PixelOrder::RGB) {
        const QImage image(frame->data.data(), frame->width, frame->height, frame->stride,
                           QImage::Format_RGB888);
        setPixmap(QPixmap::fromImage(
            image.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        return;
    }
    // QImage wraps the frame's memory without copying it, so the frame has to live until the
    // pixmap has been made. The stride is passed because rows may be padded.
    const QImage image(frame->data.data(), frame->width, frame->height, frame->stride, format);
    setPixmap(
        QPixmap::fromImage(image.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

}  // namespace korvane::ui

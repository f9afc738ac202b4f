/*
 * Draws the built-in icon and chooses the icon a window gets. The drawing uses fractions of the
 * requested size, so one set of proportions serves every resolution that app_icon collects.
 * window_icon tries the user's file first and falls back to app_icon when no path is given or
 * nothing in the file decodes. Both icon functions create pixmaps, so Qt's GUI application object
 * must exist before they are called.
 */
#include "ui/app_icon.h"

#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace korvane::ui {

QImage draw_app_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory; without this the corners outside the tile would
    // show garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    QLinearGradient tile(0, 0, s, s);
    tile.setColorAt(0.0, QColor("#0A84FF"));
    tile.setColorAt(1.0, QColor("#5E2BD9"));
    painter.setPen(Qt::NoPen);
    painter.setBrush(tile);
    painter.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.22, s * 0.22);
    // A chevron pointing right: the "K" of Korvane as a racing arrow.
    QPainterPath chevron;
    chevron.moveTo(s * 0.34, s * 0.22);
    chevron.lineTo(s * 0.70, s * 0.50);
    chevron.lineTo(s * 0.34, s * 0.78);
    // This fourth point, pulled in from the left edge, cuts the notch that makes a chevron instead
    // of a plain triangle.
    chevron.lineTo(s * 0.46, s * 0.50);
    chevron.closeSubpath();
    painter.setBrush(QColor("#FFFFFF"));
    painter.drawPath(chevron);
    // Speed lines to its left.
    painter.setBrush(QColor(255, 255, 255, 170));
    painter.drawRoundedRect(QRectF(s * 0.14, s * 0.40, s * 0.16, s * 0.05), s * 0.025, s * 0.025);
    painter.drawRoundedRect(QRectF(s * 0.10, s * 0.55, s * 0.20, s * 0.05), s * 0.025, s * 0.025);
    painter.end();
    return image;
}

QIcon app_icon() {
    QIcon icon;
    // Each size is drawn afresh, not scaled from one picture, so edges are antialiased for their
    // own pixel grid.
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(QPixmap::fromImage(draw_app_icon(size)));
    }
    return icon;
}

QIcon window_icon(const std::optional<std::filesystem::path>& user_icon) {
    if (user_icon) {
        const std::u8string utf8 = user_icon->u8string();
        const QString file = QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()),
                                               static_cast<qsizetype>(utf8.size()));
        // An icon file holds several sizes; every one that decodes becomes part of the icon.
        QImageReader reader(file);
        QIcon icon;
        // The count can be zero or negative when the reader cannot tell; at least one read is
        // still tried, and at most 64 images are taken.
        const int count = std::clamp(reader.imageCount(), 1, 64);
        for (int i = 0; i < count; ++i) {
            // The reader already stands at the first image. A failed jump ends the loop but keeps
            // the images gathered so far.
            if (i > 0 && !reader.jumpToImage(i)) {
                break;
            }
            const QImage image = reader.read();
            if (!image.isNull()) {
                icon.addPixmap(QPixmap::fromImage(image));
            }
        }
        if (!icon.isNull()) {
            return icon;
        }
    }
    return app_icon();
}

}  // namespace korvane::ui

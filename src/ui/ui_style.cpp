/*
 * Supplies the dark look as plain values: colours looked up by name, fonts chosen by use, and Qt
 * style sheet text built from small style structs. The sheet builders return strings and touch no
 * widget, so the caller applies the result; the application font and the message box are changed
 * directly. The palette and the font family are each worked out on first use and then kept for the
 * life of the process. The font family comes from Qt's font database, so the QApplication must
 * exist before the first font is asked for.
 */
#include "ui/ui_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QStringList>

namespace korvane::ui {

const std::map<std::string, std::string>& ui_colors() {
    static const std::map<std::string, std::string> colours = {
        {"bg", "#0B0B0C"},           {"panel", "#151516"},        {"panel_2", "#1C1C1E"},
        {"panel_3", "#232326"},      {"line", "#2F2F33"},         {"text", "#F5F5F7"},
        {"muted", "#A1A1AA"},        {"muted_2", "#71717A"},      {"blue", "#0A84FF"},
        {"blue_hover", "#006EDB"},   {"green", "#30D158"},        {"green_hover", "#27B84D"},
        {"purple", "#BF5AF2"},       {"purple_hover", "#A84DDD"}, {"yellow", "#FFD60A"},
        {"red", "#FF453A"},          {"red_hover", "#D9362E"},    {"button", "#2C2C2E"},
        {"button_hover", "#3A3A3C"},
    };
    return colours;
}

// An unknown name gives black instead of an error, so a misspelt "blu" yields #000000 while "blue"
// yields #0A84FF. Using find leaves the shared palette free of accidental entries.
QString ui_color(const std::string& name) {
    const auto& colours = ui_colors();
    const auto it = colours.find(name);
    return it == colours.end() ? QStringLiteral("#000000") : QString::fromStdString(it->second);
}

// The search runs once, inside the static's initialiser, so a font registered after the first call
// is not considered. The order of the names is the order of preference, and case is ignored when
// matching.
QString ui_font_family() {
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        for (const char* wanted :
             {"Microsoft YaHei UI", "Noto Sans CJK SC", "WenQuanYi Micro Hei", "Noto Sans SC"}) {
            if (families.contains(QString::fromUtf8(wanted), Qt::CaseInsensitive)) {
                return QString::fromUtf8(wanted);
            }
        }
        // Takes the first family that supports Simplified Chinese, as the window's texts need
        // those glyphs; with an empty list the loop body never runs.
        for (const QString& candidate : QFontDatabase::families(QFontDatabase::SimplifiedChinese)) {
            return candidate;
        }
        // Nothing suitable is installed here, so Qt substitutes a font of its own for this name.
        return QStringLiteral("Microsoft YaHei UI");
    }();
    return family;
}

FontChoice font_choice(FontUse use) {
    switch (use) {
        case FontUse::title:
            return {18, true};
        case FontUse::section:
            return {15, true};
        case FontUse::body:
            return {13, false};
        case FontUse::small:
            return {12, false};
        case FontUse::button:
            return {13, true};
        case FontUse::run_caption:
            return {11, false};
        case FontUse::log:
            return {14, false};
    }
    // Reached for a value that matches no case; it equals the body choice.
    return {13, false};
}

QFont ui_font(FontUse use) {
    const FontChoice choice = font_choice(use);
    QFont font(ui_font_family());
    // The size is in pixels, like the radii and paddings in the sheets, so it skips the
    // point-to-pixel conversion that depends on the screen's DPI.
    font.setPixelSize(choice.pixel_size);
    font.setBold(choice.bold);
    return font;
}

void apply_application_font(QApplication& app) {
    app.setFont(ui_font(FontUse::body));
}

// The #name selector keeps the border off child widgets; a bare QFrame rule would also hit labels,
// since QLabel derives from QFrame. Each arg call fills the lowest markers still left, so the call
// order must follow the numbering: the first fills %1 and %2 together, then come %3, %4 and %5.
QString frame_sheet(const QString& object_name, const FrameStyle& style) {
    return QStringLiteral(
               "QFrame#%1 { background-color: %2; border: %3px solid %4; "
               "border-radius: %5px; }")
        .arg(object_name, style.background.isEmpty() ? "transparent" : style.background)
        .arg(style.border_width)
        .arg(style.border_colour.isEmpty() ? "transparent" : style.border_colour)
        .arg(style.corner_radius);
}

QString label_sheet(const LabelStyle& style) {
    return QStringLiteral("QLabel { color: %1; background-color: %2; border-radius: %3px; }")
        .arg(style.text_colour, style.background.isEmpty() ? "transparent" : style.background)
        .arg(style.corner_radius);
}

// Focus changes the border's colour but keeps its 1px width, so the text does not shift when the
// entry is entered.
QString entry_sheet(const EntryStyle& style) {
    return QStringLiteral(
               "QLineEdit { background-color: %1; border: 1px solid %2; color: %3; "
               "border-radius: %4px; padding: 0 6px; }"
               "QLineEdit:focus { border: 1px solid %5; }")
        .arg(style.background, style.border_colour, style.text_colour)
        .arg(style.corner_radius)
        .arg(ui_color("blue"));
}

// The single hover colour fills both %4 markers, so pressed looks the same as hovered. The
// disabled rule fades the text to 110/255, about 43% opacity, and sets no background.
QString button_sheet(const ButtonStyle& style) {
    return QStringLiteral(
               "QPushButton { background-color: %1; color: %2; border: none; "
               "border-radius: %3px; }"
               "QPushButton:hover { background-color: %4; }"
               "QPushButton:pressed { background-color: %4; }"
               "QPushButton:disabled { color: rgba(255, 255, 255, 110); }")
        .arg(style.colour, style.text_colour)
        .arg(style.corner_radius)
        .arg(style.hover_colour);
}

void style_message_box(QMessageBox& box, bool with_cancel) {
    // Must come first: the buttons have to exist before one can be made the default or fetched by
    // button(), which returns null for a button the box lacks. That is also why the Cancel text is
    // set under the condition.
    box.setStandardButtons(with_cancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    if (with_cancel) {
        box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    }
    box.setFont(ui_font(FontUse::body));
    // Rule order matters: the hover and default rules are equally specific and the later one wins,
    // so a hovered default button would stay plain blue without the final default:hover rule.
    box.setStyleSheet(
        QStringLiteral("QMessageBox { background-color: %1; }"
                       "QMessageBox QLabel { color: %2; background-color: transparent; }"
                       "QMessageBox QPushButton { background-color: %3; color: #FFFFFF; "
                       "border: 1px solid %4; border-radius: 8px; min-width: 84px; "
                       "min-height: 30px; padding: 0 12px; }"
                       "QMessageBox QPushButton:hover { background-color: %5; }"
                       "QMessageBox QPushButton:default { background-color: %6; "
                       "border: 1px solid %6; }"
                       "QMessageBox QPushButton:default:hover { background-color: %7; }")
            .arg(ui_color("panel"), ui_color("text"), ui_color("button"), ui_color("line"),
                 ui_color("button_hover"), ui_color("blue"), ui_color("blue_hover")));
}

}  // namespace korvane::ui

#pragma once

// The main window's look: the palette `ui_colors`, the font family and the seven fonts, and
// the style sheets that give frames, labels, entries and buttons their colours and corners.

#include <QColor>
#include <QFont>
#include <QMessageBox>
#include <QString>
#include <map>
#include <string>

class QApplication;

namespace korvane::ui {

// Palette name to "#RRGGBB".
[[nodiscard]] const std::map<std::string, std::string>& ui_colors();
// A palette colour by name (an unknown name is a programming error and reads as black).
[[nodiscard]] QString ui_color(const std::string& name);

// The family every font of the window uses: "Microsoft YaHei UI" where it is installed, else
// the CJK font the setup installs (Noto Sans CJK SC, then WenQuanYi Micro Hei), else the
// first family that covers Simplified Chinese.
[[nodiscard]] QString ui_font_family();

enum class FontUse { title, section, body, small, button, run_caption, log };

struct FontChoice {
    int pixel_size;
    bool bold;
};
[[nodiscard]] FontChoice font_choice(FontUse use);
[[nodiscard]] QFont ui_font(FontUse use);

// Sets the family as the application's font, so Latin and CJK text share it everywhere.
void apply_application_font(QApplication& app);

// Style sheets, scoped to one object name so they do not cascade into children.
struct FrameStyle {
    QString background;  // empty: transparent
    int corner_radius = 0;
    int border_width = 0;
    QString border_colour;
};
[[nodiscard]] QString frame_sheet(const QString& object_name, const FrameStyle& style);

struct LabelStyle {
    QString text_colour;
    QString background;  // empty: transparent
    int corner_radius = 0;
};
[[nodiscard]] QString label_sheet(const LabelStyle& style);

struct EntryStyle {
    QString background;
    QString border_colour;
    QString text_colour;
    int corner_radius = 8;
};
[[nodiscard]] QString entry_sheet(const EntryStyle& style);

struct ButtonStyle {
    QString colour;
    QString hover_colour;
    QString text_colour = "#FFFFFF";
    int corner_radius = 8;
};
[[nodiscard]] QString button_sheet(const ButtonStyle& style);

// A message box in the window's dark style, its buttons in Chinese: "确定" and, when
// `with_cancel`, "取消". The box keeps its standard buttons (Ok, Cancel) underneath.
void style_message_box(QMessageBox& box, bool with_cancel);

}  // namespace korvane::ui

/*
 * Runs a dialog in which the user cuts reference images out of game screenshots, writes them to
 * the images folder and tests them by searching the screenshots taken so far. The selected row of
 * the plan decides the screen, the picture on the canvas and whether transparent areas apply;
 * dragging or typing a rectangle then refreshes a preview built by the same cut that saving uses.
 * Taking a screenshot and verifying run on one worker thread, which hands back a closure for the
 * GUI thread to apply. Verdicts are kept per file name and feed back into the list until that file
 * is saved again.
 */
#include "ui/capture_dialog.h"

#include <fmt/format.h>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "recognition/image_catalogue_zh.h"
#include "support/file_system.h"
#include "ui/capture_canvas.h"
#include "ui/ui_style.h"

namespace korvane::ui {

namespace {

// The length is passed explicitly, so the view need not end in a null character; the bytes are
// read as UTF-8.
QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString rect_text(const platform::Rect& r) {
    return QStringLiteral("%1, %2, %3 × %4").arg(r.x).arg(r.y).arg(r.width).arg(r.height);
}

// The far edges may touch the window border: in a 1920 wide window x = 1900 with width 20 ends at
// 1920 and passes, width 21 does not. Sizes are not tested here, so check_capture_rect refuses
// empty rectangles before it calls this.
bool inside(const platform::Rect& r, cv::Size window) {
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= window.width && r.y + r.height <= window.height;
}

// The comparisons are strict, so rectangles that merely share an edge do not overlap: x 0 with
// width 10 against x 10 fails on 10 < 10.
bool overlaps(const platform::Rect& a, const platform::Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// A deep copy of a BGR or BGRA picture.
QImage to_qimage(const cv::Mat& mat) {
    // An empty or unsupported matrix gives a null QImage, which framed_pixmap draws as a plain
    // background.
    if (mat.empty()) {
        return {};
    }
    if (mat.type() == CV_8UC4) {
        // ARGB32 is a 32-bit word, which on a little-endian machine lies in memory as B, G, R, A,
        // the order of a BGRA matrix. The row stride comes from mat.step because rows may be
        // padded or belong to a larger picture. The QImage built here only borrows the matrix's
        // pixels; copy() gives the result its own, so it can outlive the matrix.
        return QImage(mat.data, mat.cols, mat.rows, static_cast<qsizetype>(mat.step),
                      QImage::Format_ARGB32)
            .copy();
    }
    if (mat.type() == CV_8UC3) {
        return QImage(mat.data, mat.cols, mat.rows, static_cast<qsizetype>(mat.step),
                      QImage::Format_BGR888)
            .copy();
    }
    return {};
}

// `image` scaled into `box`, over a checkerboard where it is transparent.
QPixmap framed_pixmap(const QImage& image, QSize box) {
    QPixmap out(box);
    out.fill(QColor(ui_color("panel_2")));
    if (image.isNull()) {
        return out;
    }
    // Small pictures are enlarged at most four times, so they do not turn into a blur. A 20 × 10
    // image in a 280 × 110 box would scale to 220 × 110, is held to 80 × 40, and is then centred
    // at 100, 35.
    const QSize size = image.size().scaled(box, Qt::KeepAspectRatio).boundedTo(image.size() * 4);
    const QRect target((box.width() - size.width()) / 2, (box.height() - size.height()) / 2,
                       size.width(), size.height());
    QPainter painter(&out);
    if (image.hasAlphaChannel()) {
        // The board covers just the target, in 8 pixel tiles whose colour follows the parity of
        // column plus row. The last tile is clipped: a target 20 wide gets tiles of 8, 8 and 4. It
        // has to be painted before the image, which is blended over it.
        for (int y = 0; y < target.height(); y += 8) {
            for (int x = 0; x < target.width(); x += 8) {
                const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
                painter.fillRect(
                    QRect(target.x() + x, target.y() + y, std::min(8, target.width() - x),
                          std::min(8, target.height() - y)),
                    dark ? QColor("#3A3A3C") : QColor("#5A5A5E"));
            }
        }
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    return out;
}

QColor verdict_colour(Verdict verdict) {
    switch (verdict) {
        case Verdict::pass:
            return QColor(ui_color("green"));
        case Verdict::weak:
            return QColor(ui_color("yellow"));
        case Verdict::fail:
            return QColor(ui_color("red"));
    }
    // Reached when the value matches none of the cases above; the ordinary text colour then makes
    // no claim about the result.
    return QColor(ui_color("text"));
}

QColor state_colour(ImageState state) {
    switch (state) {
        case ImageState::factory:
            return QColor(ui_color("muted"));
        case ImageState::captured:
            return QColor(ui_color("yellow"));
        case ImageState::verified:
            return QColor(ui_color("green"));
        case ImageState::failed:
            return QColor(ui_color("red"));
    }
    return QColor(ui_color("text"));
}

QString list_sheet() {
    return QStringLiteral(
               "QListWidget { background-color: %1; border: 1px solid %2; border-radius: 8px;"
               " color: %3; padding: 4px; outline: 0; }"
               "QListWidget::item { padding: 4px 6px; border-radius: 6px; }"
               "QListWidget::item:selected { background-color: %4; }")
        .arg(ui_color("panel"), ui_color("line"), ui_color("text"), ui_color("panel_3"));
}

// Markers %2 and %4 occur more than once; a single arg call with several strings fills every
// occurrence of each.
QString table_sheet() {
    return QStringLiteral(
               "QTableWidget { background-color: %1; border: 1px solid %2; border-radius: 8px;"
               " color: %3; gridline-color: %2; }"
               "QHeaderView { background-color: %4; border: 0; }"
               "QHeaderView::section { background-color: %4; color: %5; border: 0;"
               " padding: 4px; }"
               "QTableCornerButton::section { background-color: %4; border: 0; }")
        .arg(ui_color("panel"), ui_color("line"), ui_color("text"), ui_color("panel_3"),
             ui_color("muted"));
}

QString spin_sheet() {
    return QStringLiteral(
               "QSpinBox { background-color: %1; border: 1px solid %2; border-radius: 6px;"
               " color: %3; padding: 2px 4px; }")
        .arg(ui_color("panel_2"), ui_color("line"), ui_color("text"));
}

QString radio_sheet() {
    return QStringLiteral(
               "QRadioButton { color: %1; spacing: 6px; }"
               "QRadioButton:disabled { color: %2; }")
        .arg(ui_color("text"), ui_color("muted_2"));
}

// The label has no parent yet. Adding it to a layout that belongs to the dialog makes the dialog
// its owner; the same holds for make_button.
QLabel* make_label(const QString& text, FontUse font, const QString& colour) {
    auto* l = new QLabel(text);
    l->setFont(ui_font(font));
    l->setStyleSheet(
        label_sheet(LabelStyle{.text_colour = colour, .background = {}, .corner_radius = 0}));
    return l;
}

// `colour` and `hover` are palette keys that ui_color resolves here, whereas make_label takes a
// colour that is already resolved. The disabled style is appended to the common sheet so that
// set_busy gives a visible change.
QPushButton* make_button(const QString& name, const QString& text, const std::string& colour,
                         const std::string& hover, int width) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setFixedSize(width, 34);
    // Return in a number entry must not press a button.
    b->setAutoDefault(false);
    b->setFont(ui_font(FontUse::button));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        button_sheet(ButtonStyle{.colour = ui_color(colour), .hover_colour = ui_color(hover)}) +
        QStringLiteral("QPushButton:disabled { background-color: %1; color: %2; }")
            .arg(ui_color("panel_3"), ui_color("muted_2")));
    return b;
}

// The catalogue's texts as the Chinese window shows them (the English only where an image
// added later has no Chinese text yet).
QString shows_text(const CatalogueEntry& entry) {
    return q(image_shows_zh(entry.file).value_or(entry.shows));
}

// A screen without a Chinese name is shown by its id, so the text is not left blank.
QString screen_name(std::string_view id) {
    if (const auto text = screen_text_zh(id)) {
        return q(text->name);
    }
    return q(id);
}

QString screen_description(const ScreenInfo& screen) {
    if (const auto text = screen_text_zh(screen.id)) {
        return q(text->description);
    }
    return q(screen.description);
}

// A kind without a case here yields an empty string, and show_step would then print empty brackets
// after the region.
QString match_kind_name(MatchKind kind) {
    switch (kind) {
        case MatchKind::gray:
            return QStringLiteral("灰度");
        case MatchKind::colour:
            return QStringLiteral("彩色");
        case MatchKind::transparent:
            return QStringLiteral("透明遮罩");
        case MatchKind::composite:
            return QStringLiteral("组合");
        case MatchKind::strict_car:
            return QStringLiteral("新车严格");
        case MatchKind::anchor:
            return QStringLiteral("校准锚点");
    }
    return {};
}

}  // namespace

QString image_state_text(ImageState state) {
    switch (state) {
        case ImageState::factory:
            return QStringLiteral("出厂");
        case ImageState::captured:
            return QStringLiteral("已采集");
        case ImageState::verified:
            return QStringLiteral("已验证");
        case ImageState::failed:
            return QStringLiteral("验证未通过");
    }
    return {};
}

// The tests run from the most basic problem to the most specific, and the first one found is
// returned. The window comes first because without a screenshot its size is empty, and each
// rectangle would otherwise be reported as outside it. update_preview and save both rely on this
// check before they cut.
RectProblem check_capture_rect(const RectCheck& c) {
    if (c.window.empty()) {
        return RectProblem::no_screenshot;
    }
    if (c.rect.width <= 0 || c.rect.height <= 0) {
        return RectProblem::empty;
    }
    if (!inside(c.rect, c.window)) {
        return RectProblem::outside_window;
    }
    // A transparent area has to overlap the rectangle but may stick out of it. With the rectangle
    // 100, 100, 50 × 20, an area at 140, 110 of 30 × 30 is accepted; one starting at x = 150 only
    // touches the edge and is refused.
    for (const platform::Rect& t : c.transparent) {
        if (t.width <= 0 || t.height <= 0 || !overlaps(t, c.rect)) {
            return RectProblem::transparent_outside;
        }
    }
    return RectProblem::none;
}

// The check is read only for outside_window, whose text quotes the rectangle and the window size.
// For the other problems a default RectCheck will do, which is how verify uses it for a missing
// screenshot.
QString rect_problem_text(RectProblem problem, const RectCheck& c) {
    switch (problem) {
        case RectProblem::none:
            return {};
        case RectProblem::no_screenshot:
            return QStringLiteral("还没有游戏画面：请先点击“截取游戏画面”。未写入任何文件。");
        case RectProblem::empty:
            return QStringLiteral(
                "矩形为空（宽或高为 0）：请在截图上拖出要保存的区域。"
                "未写入任何文件。");
        case RectProblem::outside_window:
            return QStringLiteral(
                       "矩形（%1）超出了游戏窗口（%2 × %3）：请把它放在窗口之内。"
                       "未写入任何文件。")
                .arg(rect_text(c.rect))
                .arg(c.window.width)
                .arg(c.window.height);
        case RectProblem::transparent_outside:
            return QStringLiteral(
                "有透明区域不在所选矩形之内：请清除透明区域后重新框选。"
                "未写入任何文件。");
    }
    return {};
}

// `none` gives an empty text, so a caller holding an empty picture without a stated failure has to
// choose a reason first; take_screenshot uses capture_failed for that.
QString shot_failure_text(ShotFailure failure) {
    switch (failure) {
        case ShotFailure::none:
            return {};
        case ShotFailure::no_game_window:
            return QStringLiteral("未找到游戏窗口：请先启动游戏并打开需要的画面，再截图。");
        case ShotFailure::capture_failed:
            return QStringLiteral("无法截取游戏窗口的画面。");
        case ShotFailure::run_active:
            return QStringLiteral("有任务正在运行，无法截图：请先停止任务（F8）。");
        case ShotFailure::stopped:
            return QStringLiteral("截图已被停止（F8），未截取画面。");
    }
    return {};
}

// Puts a short Chinese phrase in front of a hint recognised by how it begins and keeps the full
// hint after it, so numbers and details in the original survive. An unrecognised hint is returned
// unchanged.
QString hint_text(const std::string& hint) {
    // `prefix` is compared with the start of the hint; `text` is the UTF-8 phrase put before it.
    struct Gist {
        std::string_view prefix;
        const char* text;
    };
    static const Gist gists[] = {
        {"too small", "图像太小"},
        {"too plain", "图像太单调（缺少文字或边缘）"},
        {"not found on its own screen", "在它自己的画面上找不到"},
        {"too close to another screen", "与其他画面太相似"},
        {"found with a margin of only", "余量太小"},
        {"the file is missing", "文件缺失或无法读取"},
        {"the search failed", "搜索出错"},
    };
    for (const Gist& g : gists) {
        // rfind with position 0 can match at the very start only, so a phrase in the middle of a
        // hint does not count. The first matching entry wins.
        if (hint.rfind(g.prefix, 0) == 0) {
            return QString::fromUtf8(g.text) + QStringLiteral("：") + q(hint);
        }
    }
    return q(hint);
}

CaptureDialog::CaptureDialog(CaptureDialogEnv env, QWidget* parent)
    : QDialog(parent), env_(std::move(env)) {
    setObjectName(QStringLiteral("capture_dialog"));
    setWindowTitle(QStringLiteral("参考图采集"));
    resize(1280, 900);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(ui_color("bg")));
    palette.setColor(QPalette::WindowText, QColor(ui_color("text")));
    palette.setColor(QPalette::Base, QColor(ui_color("panel")));
    palette.setColor(QPalette::Text, QColor(ui_color("text")));
    setPalette(palette);
    // The order matters: refresh_plan fills the list that build creates, and select_next chooses
    // from the plan that refresh_plan loads and then writes to the widgets.
    build();
    refresh_plan();
    select_next();
}

// A running job holds `this`, and destroying a thread object that is still joinable ends the
// program. The destructor therefore blocks until the current job has finished.
CaptureDialog::~CaptureDialog() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

// Creates the widgets and wires them to the methods below. The handlers read the member pointers
// when they run, not when they are connected, so a handler may name a widget created further down
// as long as no signal fires before that.
void CaptureDialog::build() {
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(14);

    // The catalogue's images with their state.
    auto* left = new QVBoxLayout();
    left->setSpacing(8);
    left->addWidget(make_label(QStringLiteral("参考图"), FontUse::section, ui_color("text")));
    list_ = new QListWidget();
    list_->setObjectName(QStringLiteral("list_images"));
    list_->setFixedWidth(300);
    list_->setFont(ui_font(FontUse::small));
    list_->setStyleSheet(list_sheet());
    // Row -1 means that no row is current. A row equal to selected_ is ignored because the step is
    // already on show; select_image sets selected_ itself and calls show_step directly.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row != selected_) {
            selected_ = row;
            show_step();
        }
    });
    left->addWidget(list_, 1);
    next_ = make_button(QStringLiteral("btn_capture_next"), QStringLiteral("下一张待采集"),
                        "button", "button_hover", 300);
    connect(next_, &QPushButton::clicked, this, [this] { select_next(); });
    left->addWidget(next_);
    root->addLayout(left);

    auto* right = new QVBoxLayout();
    right->setSpacing(10);
    root->addLayout(right, 1);

    // The step: the catalogue's words and the factory image as example.
    auto* step_row = new QHBoxLayout();
    step_row->setSpacing(12);
    description_ = make_label(QString(), FontUse::body, ui_color("text"));
    description_->setObjectName(QStringLiteral("lbl_capture_description"));
    description_->setWordWrap(true);
    description_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    description_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    step_row->addWidget(description_, 1);
    auto* example_box = new QVBoxLayout();
    example_box->setSpacing(4);
    example_box->addWidget(
        make_label(QStringLiteral("示例（出厂图）"), FontUse::small, ui_color("muted")));
    example_ = new QLabel();
    example_->setObjectName(QStringLiteral("lbl_capture_example"));
    example_->setFixedSize(280, 110);
    example_box->addWidget(example_);
    step_row->addLayout(example_box);
    right->addLayout(step_row);

    // The screenshot and the ways to give the rectangle.
    auto* tools = new QHBoxLayout();
    tools->setSpacing(10);
    shoot_ = make_button(QStringLiteral("btn_capture_shot"), QStringLiteral("截取游戏画面"), "blue",
                         "blue_hover", 130);
    connect(shoot_, &QPushButton::clicked, this, [this] { take_screenshot(); });
    tools->addWidget(shoot_);
    tools->addSpacing(8);
    mode_image_ = new QRadioButton(QStringLiteral("框选图像"));
    mode_image_->setObjectName(QStringLiteral("radio_mode_image"));
    mode_transparent_ = new QRadioButton(QStringLiteral("框选透明区域"));
    mode_transparent_->setObjectName(QStringLiteral("radio_mode_transparent"));
    for (QRadioButton* r : {mode_image_, mode_transparent_}) {
        r->setFont(ui_font(FontUse::small));
        r->setStyleSheet(radio_sheet());
        tools->addWidget(r);
    }
    auto* group = new QButtonGroup(this);
    group->addButton(mode_image_);
    group->addButton(mode_transparent_);
    mode_image_->setChecked(true);
    // The group is exclusive, so the transparent button toggles on a change in either direction
    // and one connection serves both modes. Checking the image button above does not toggle this
    // one, so canvas_ is not used before it exists.
    connect(mode_transparent_, &QRadioButton::toggled, this,
            [this](bool on) { canvas_->set_mode(on ? DragMode::transparent : DragMode::image); });
    clear_transparent_ = make_button(QStringLiteral("btn_capture_clear_transparent"),
                                     QStringLiteral("清除透明区域"), "button", "button_hover", 118);
    connect(clear_transparent_, &QPushButton::clicked, this, [this] { clear_transparent(); });
    tools->addWidget(clear_transparent_);
    tools->addStretch(1);
    const char* spin_names[4] = {"spin_rect_x", "spin_rect_y", "spin_rect_w", "spin_rect_h"};
    const char* spin_captions[4] = {"X", "Y", "宽", "高"};
    for (int i = 0; i < 4; ++i) {
        tools->addWidget(
            make_label(QString::fromUtf8(spin_captions[i]), FontUse::small, ui_color("muted")));
        auto* spin = new QSpinBox();
        spin->setObjectName(QString::fromUtf8(spin_names[i]));
        // Values outside the window, negative ones included, can be entered on purpose:
        // check_capture_rect refuses them with an explanation instead of the box silently changing
        // them.
        spin->setRange(-100000, 100000);
        spin->setFixedWidth(78);
        spin->setFont(ui_font(FontUse::small));
        spin->setStyleSheet(spin_sheet());
        // The value is reported when the entry is finished, not after each digit; typing 120 would
        // otherwise cut previews for 1 and 12 as well.
        spin->setKeyboardTracking(false);
        // A change in one box rebuilds the whole rectangle from the four boxes, so they must hold
        // the current rectangle at that moment; set_rect keeps them in step after a drag.
        connect(spin, &QSpinBox::valueChanged, this, [this](int) {
            set_rect(platform::Rect{spins_[0]->value(), spins_[1]->value(), spins_[2]->value(),
                                    spins_[3]->value()});
        });
        spins_[i] = spin;
        tools->addWidget(spin);
    }
    right->addLayout(tools);

    canvas_ = new CaptureCanvas();
    canvas_->setObjectName(QStringLiteral("capture_canvas"));
    // A finished drag replaces the image rectangle in one mode and adds a further transparent area
    // in the other.
    canvas_->on_dragged = [this](const platform::Rect& r, DragMode mode) {
        if (mode == DragMode::image) {
            set_rect(r);
        } else {
            add_transparent(r);
        }
    };
    right->addWidget(canvas_, 1);

    // The preview of the file, and what to do with it.
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(12);
    preview_ = new QLabel();
    preview_->setObjectName(QStringLiteral("lbl_capture_preview"));
    preview_->setFixedSize(300, 110);
    bottom->addWidget(preview_);
    auto* side = new QVBoxLayout();
    side->setSpacing(6);
    preview_caption_ = make_label(QString(), FontUse::small, ui_color("muted"));
    preview_caption_->setObjectName(QStringLiteral("lbl_capture_preview_caption"));
    preview_caption_->setWordWrap(true);
    side->addWidget(preview_caption_);
    transparent_list_ = make_label(QString(), FontUse::small, ui_color("muted"));
    transparent_list_->setObjectName(QStringLiteral("lbl_capture_transparent"));
    transparent_list_->setWordWrap(true);
    side->addWidget(transparent_list_);
    auto* actions = new QHBoxLayout();
    actions->setSpacing(10);
    save_ = make_button(QStringLiteral("btn_capture_save"), QStringLiteral("保存"), "green",
                        "green_hover", 96);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    verify_ = make_button(QStringLiteral("btn_capture_verify"), QStringLiteral("验证"), "purple",
                          "purple_hover", 96);
    connect(verify_, &QPushButton::clicked, this, [this] { verify(); });
    auto* close = make_button(QStringLiteral("btn_capture_close"), QStringLiteral("关闭"), "button",
                              "button_hover", 96);
    connect(close, &QPushButton::clicked, this, [this] { reject(); });
    actions->addWidget(save_);
    actions->addWidget(verify_);
    actions->addStretch(1);
    actions->addWidget(close);
    side->addStretch(1);
    side->addLayout(actions);
    bottom->addLayout(side, 1);
    right->addLayout(bottom);

    message_ = make_label(QString(), FontUse::small, ui_color("text"));
    message_->setObjectName(QStringLiteral("lbl_capture_message"));
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    right->addWidget(message_);

    // The nine columns are filled by position in show_rows, which also gives index 7, the verdict,
    // its own colour. Headers and cells have to be changed together.
    table_ = new QTableWidget(0, 9);
    table_->setObjectName(QStringLiteral("table_verify"));
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("图像"), QStringLiteral("画面"), QStringLiteral("应找到"),
         QStringLiteral("得分"), QStringLiteral("阈值"), QStringLiteral("余量"),
         QStringLiteral("位置"), QStringLiteral("结论"), QStringLiteral("提示")});
    table_->verticalHeader()->setVisible(false);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setWordWrap(true);
    table_->setFont(ui_font(FontUse::small));
    table_->setStyleSheet(table_sheet());
    table_->setFixedHeight(190);
    right->addWidget(table_);
}

// Returns null when the selection does not point into the plan. The pointer refers to an element
// of plan_ and dies when refresh_plan replaces the vector, so copy what is needed before calling
// that.
const CaptureStep* CaptureDialog::step() const {
    if (selected_ < 0 || selected_ >= static_cast<int>(plan_.size())) {
        return nullptr;
    }
    return &plan_[static_cast<std::size_t>(selected_)];
}

std::string CaptureDialog::selected_file() const {
    const CaptureStep* s = step();
    return s ? std::string(s->entry->file) : std::string();
}

// A stored verification result outranks the question whether the file was replaced: a factory
// image that passed shows as verified, not as factory. save erases the stored result so that a new
// file falls back to captured. A name that is not in the plan counts as factory.
ImageState CaptureDialog::state_of(const std::string& file) const {
    for (const CaptureStep& s : plan_) {
        if (s.entry->file != file) {
            continue;
        }
        const auto it = verified_.find(file);
        if (it != verified_.end()) {
            return it->second;
        }
        return s.replaced ? ImageState::captured : ImageState::factory;
    }
    return ImageState::factory;
}

// Rebuilds the plan from the folders and then the list from the plan. plan_ must be assigned first
// because state_of searches it, and pointers obtained from step() before this call are no longer
// valid.
void CaptureDialog::refresh_plan() {
    plan_ = capture_plan(env_.images_dir, env_.factory_dir);
    // Clearing and refilling changes the current row. With the list's signals blocked, the row
    // handler cannot overwrite selected_ in the middle, and the same row number can be restored at
    // the end.
    const QSignalBlocker block(list_);
    list_->clear();
    for (const CaptureStep& s : plan_) {
        const std::string file(s.entry->file);
        const ImageState state = state_of(file);
        auto* item =
            new QListWidgetItem(QStringLiteral("%1  ·  %2").arg(image_state_text(state), q(file)));
        item->setData(Qt::UserRole, q(file));
        item->setForeground(state_colour(state));
        item->setToolTip(shows_text(*s.entry));
        list_->addItem(item);
    }
    if (selected_ >= 0 && selected_ < list_->count()) {
        list_->setCurrentRow(selected_);
    }
}

// A name that is not in the plan leaves the selection as it was. The list is told with its signals
// blocked, and show_step is then called once here, even when the row was already current.
void CaptureDialog::select_image(const std::string& file) {
    for (std::size_t i = 0; i < plan_.size(); ++i) {
        if (plan_[i].entry->file == file) {
            selected_ = static_cast<int>(i);
            const QSignalBlocker block(list_);
            list_->setCurrentRow(selected_);
            show_step();
            return;
        }
    }
}

// Moves to the step that next_capture_step proposes. When there is none, the current selection
// stays; if nothing is selected yet, the first image is chosen so that the dialog does not stand
// empty.
void CaptureDialog::select_next() {
    const std::optional<CaptureStep> next = next_capture_step(plan_);
    if (!next) {
        set_message(QStringLiteral("每一张参考图都已换成你自己的截图。"), ui_color("green"));
        if (selected_ < 0 && !plan_.empty()) {
            select_image(std::string(plan_.front().entry->file));
        }
        return;
    }
    select_image(std::string(next->entry->file));
}

// Brings the right-hand side in line with the selected row: description, matching screenshot,
// example picture, transparent controls and finally the preview. The preview comes last because it
// depends on the shot and the areas set before it.
void CaptureDialog::show_step() {
    const CaptureStep* s = step();
    if (s == nullptr) {
        return;
    }
    QString where;
    for (const ImageUse& use : s->entry->uses) {
        where += (where.isEmpty() ? QString() : QStringLiteral("，")) + q(region_text(use.region)) +
                 QStringLiteral("（") + match_kind_name(use.kind) + QStringLiteral("）");
    }
    // The label shows rich text, so names and descriptions are escaped before they are inserted; a
    // "<" in one of them would otherwise be read as markup.
    QString text =
        QStringLiteral("<b>图像：%1</b>　<span style='color:%2'>%3</span><br>")
            .arg(q(s->entry->file).toHtmlEscaped(), state_colour(state_of(selected_file())).name(),
                 image_state_text(state_of(selected_file())));
    text += QStringLiteral("内容：%1<br>").arg(shows_text(*s->entry).toHtmlEscaped());
    text += QStringLiteral("画面：%1（%2）<br>")
                .arg(screen_name(s->screen->id).toHtmlEscaped(),
                     screen_description(*s->screen).toHtmlEscaped());
    text += QStringLiteral("搜索区域：%1").arg(where.toHtmlEscaped());
    if (s->entry->needs_alpha) {
        text += QStringLiteral(
                    "<br><span style='color:%1'>此图需要透明区域：选择“框选透明区域”，"
                    "拖出匹配时要忽略的部分（例如会变化的文字或背景）。</span>")
                    .arg(ui_color("yellow"));
    }
    if (!s->entry->must_not_match.empty()) {
        QString screens;
        for (std::string_view id : s->entry->must_not_match) {
            screens += (screens.isEmpty() ? QString() : QStringLiteral("、")) + screen_name(id);
        }
        text += QStringLiteral("<br>不得出现在：%1").arg(screens.toHtmlEscaped());
    }
    description_->setText(text);
    // The image is cut from a screenshot of its own screen: the last one taken of it.
    if (shot_screen_ != s->screen->id) {
        // shots_ keeps the latest picture of each screen, so returning to an image of an earlier
        // screen brings its screenshot back without another capture. Images of the same screen
        // skip this block and keep the current one.
        const auto shot = shots_.find(std::string(s->screen->id));
        if (shot != shots_.end()) {
            shot_ = shot->second;
            shot_screen_ = shot->first;
            canvas_->set_screenshot(to_qimage(shot_));
        } else if (!shot_.empty()) {
            // The picture shows a different screen, so it is dropped; otherwise this image could
            // be cut from the wrong screen. With shot_ empty, check_capture_rect answers
            // no_screenshot until a new shot is taken.
            shot_ = cv::Mat();
            shot_screen_.clear();
            canvas_->set_screenshot({});
            set_message(
                QStringLiteral("所选图像取自另一个画面（%1）：请在游戏中打开该画面后重新截图。")
                    .arg(q(s->screen->id)),
                ui_color("yellow"));
        }
    }
    QImage example;
    // An example that cannot be read or decoded leaves the image null, and the label then shows
    // the empty frame.
    if (const auto bytes = read_file_bytes(s->example)) {
        example.loadFromData(reinterpret_cast<const uchar*>(bytes->data()),
                             static_cast<int>(bytes->size()), "PNG");
    }
    example_->setPixmap(framed_pixmap(example, example_->size()));
    mode_transparent_->setEnabled(s->entry->needs_alpha);
    clear_transparent_->setEnabled(s->entry->needs_alpha);
    // Areas left over from another image would still be tested by check_capture_rect and could
    // refuse a rectangle for an image that uses none. Checking the image button also toggles the
    // transparent one off, which returns the canvas to image mode.
    if (!s->entry->needs_alpha) {
        mode_image_->setChecked(true);
        transparent_.clear();
        canvas_->set_transparent({});
    }
    update_preview();
}

// The common path for drags and typed numbers: it stores the rectangle, then brings the boxes, the
// canvas and the preview in line with it. The rectangle is not validated here.
void CaptureDialog::set_rect(const platform::Rect& r) {
    rect_ = r;
    const int values[4] = {r.x, r.y, r.width, r.height};
    for (int i = 0; i < 4; ++i) {
        // Without the blocker each setValue would call back into set_rect with a half-written
        // rectangle. Going from 0, 0, 0 × 0 to 10, 20, 30 × 40 would pass through 10, 0, 0 × 0 and
        // redraw the preview at each stage.
        const QSignalBlocker block(spins_[i]);
        spins_[i]->setValue(values[i]);
    }
    canvas_->set_selection(r);
    update_preview();
}

// Areas accumulate until they are cleared. A drag is ignored when the selected image needs no
// alpha, so transparent_ stays empty for such images.
void CaptureDialog::add_transparent(const platform::Rect& r) {
    const CaptureStep* s = step();
    if (s == nullptr || !s->entry->needs_alpha) {
        return;
    }
    transparent_.push_back(r);
    canvas_->set_transparent(transparent_);
    update_preview();
}

void CaptureDialog::clear_transparent() {
    transparent_.clear();
    canvas_->set_transparent({});
    update_preview();
}

// Runs the same check and the same cut as save, so the preview shows the image that saving would
// write. An unusable rectangle is normal here while the user is still working, so it gives a
// neutral caption and no error message.
void CaptureDialog::update_preview() {
    QString parts;
    for (const platform::Rect& t : transparent_) {
        parts += (parts.isEmpty() ? QString() : QStringLiteral("；")) + rect_text(t);
    }
    const CaptureStep* s = step();
    transparent_list_->setText(
        s != nullptr && s->entry->needs_alpha
            ? QStringLiteral("透明区域：%1").arg(parts.isEmpty() ? QStringLiteral("无") : parts)
            : QString());
    // An empty size stands for a missing screenshot and a 0 × 0 rectangle for one not yet given;
    // check_capture_rect has an answer for both.
    const RectCheck check{shot_.empty() ? cv::Size() : shot_.size(),
                          rect_.value_or(platform::Rect{}), transparent_};
    if (s == nullptr || !rect_ || check_capture_rect(check) != RectProblem::none) {
        preview_->setPixmap(framed_pixmap({}, preview_->size()));
        preview_caption_->setText(
            QStringLiteral("预览：在截图上拖出矩形后，这里显示将要写入的图像。"));
        return;
    }
    const ReferenceCut cut =
        cut_reference_image(CutParams{shot_, *rect_, transparent_, s->entry->needs_alpha});
    if (!cut.ok()) {
        preview_->setPixmap(framed_pixmap({}, preview_->size()));
        preview_caption_->setText(QStringLiteral("无法裁剪：") + q(cut.error));
        return;
    }
    preview_->setPixmap(framed_pixmap(to_qimage(cut.image), preview_->size()));
    // The first pair of numbers is the size of the cut image, which is what gets written; the
    // window size and the rectangle follow separately because they are in screenshot pixels.
    preview_caption_->setText(QStringLiteral("预览（按 1920 × 1080 参考尺寸写入）：%1 × %2 像素，"
                                             "取自 %3 × %4 窗口中的 %5")
                                  .arg(cut.image.cols)
                                  .arg(cut.image.rows)
                                  .arg(shot_.cols)
                                  .arg(shot_.rows)
                                  .arg(rect_text(*rect_)));
}

void CaptureDialog::set_message(const QString& text, const QString& colour) {
    message_->setStyleSheet(
        label_sheet(LabelStyle{.text_colour = colour, .background = {}, .corner_radius = 0}));
    message_->setText(text);
}

// Switches off the controls that start a job, save or change the selection, so that the step a job
// was started for stays selected until its result arrives. Must run on the GUI thread, since it
// touches widgets.
void CaptureDialog::set_busy(bool busy) {
    busy_ = busy;
    for (QPushButton* b : {shoot_, save_, verify_, next_}) {
        b->setEnabled(!busy);
    }
    list_->setEnabled(!busy);
}

// Runs `work` on the worker thread and the closure it returns on the GUI thread. `work` must
// therefore keep away from widgets and dialog state and use its own copies; changes to members
// belong in the returned closure. A call while a job is running does nothing.
void CaptureDialog::run_job(std::function<std::function<void()>()> work) {
    if (busy_) {
        return;
    }
    // The previous job has already posted its result, because busy_ is cleared by that posted
    // call, so this join is short. It is still required: assigning to a joinable std::thread ends
    // the program.
    if (worker_.joinable()) {
        worker_.join();
    }
    set_busy(true);
    worker_ = std::thread([this, work = std::move(work)] {
        std::function<void()> done;
        // An exception that leaves a thread's function ends the program, so a std::exception is
        // turned into a closure that shows its text. The text is copied because the exception
        // object is gone by the time the closure runs.
        try {
            done = work();
        } catch (const std::exception& e) {
            done = [this, what = std::string(e.what())] {
                set_message(QStringLiteral("出错：") + q(what), ui_color("red"));
            };
        }
        // Dropped by Qt when the dialog is gone; the destructor joins this thread first.
        QMetaObject::invokeMethod(
            this,
            [this, done = std::move(done)] {
                // The controls are released before the result is applied, so they come back
                // whether the job succeeded or threw. An empty closure is allowed and means there
                // is nothing to show.
                set_busy(false);
                if (done) {
                    done();
                }
            },
            Qt::QueuedConnection);
    });
}

void CaptureDialog::take_screenshot() {
    const CaptureStep* s = step();
    if (s == nullptr || !env_.take_screenshot) {
        return;
    }
    // The id is copied because `s` points into plan_, and the worker and its result closure run
    // later.
    const std::string screen(s->screen->id);
    set_message(QStringLiteral("正在截取游戏画面……"), ui_color("muted"));
    // The screenshot source is copied into the job, so the worker does not read env_. The call
    // itself runs on the worker thread and may take its time without freezing the window.
    run_job([this, screen, source = env_.take_screenshot]() -> std::function<void()> {
        DialogShot shot = source(screen);
        return [this, screen, shot = std::move(shot)] {
            // An empty picture counts as a failure even if no reason was given. The earlier
            // screenshot, if there is one, stays in place, since shot_ is changed only after this
            // test.
            if (shot.bgr.empty() || shot.failure != ShotFailure::none) {
                QString text = shot_failure_text(
                    shot.failure == ShotFailure::none ? ShotFailure::capture_failed : shot.failure);
                if (!shot.detail.empty()) {
                    text += QStringLiteral("\n详情：") + q(shot.detail);
                }
                set_message(text, ui_color("red"));
                return;
            }
            // clone gives the dialog its own pixels. The assignment to shots_ then shares them, as
            // copying a cv::Mat copies the header and not the picture; a later shot of the same
            // screen replaces the entry.
            shot_ = shot.bgr.clone();
            shot_screen_ = screen;
            shots_[screen] = shot_;
            canvas_->set_screenshot(to_qimage(shot_));
            set_message(
                QStringLiteral("已截取 %1 × %2 的游戏画面（%3）。在截图上拖出要保存的区域。")
                    .arg(shot_.cols)
                    .arg(shot_.rows)
                    .arg(q(screen)),
                ui_color("text"));
            update_preview();
        };
    });
}

// Checks, cuts, writes, and then refreshes the dialog, all on the GUI thread. Each failure returns
// before the next stage, so nothing is written until both the check and the cut have succeeded.
void CaptureDialog::save() {
    const CaptureStep* s = step();
    if (s == nullptr || busy_) {
        return;
    }
    // A missing rectangle becomes 0 × 0 and is refused as empty, so rect_ holds a value wherever
    // it is dereferenced below.
    const RectCheck check{shot_.empty() ? cv::Size() : shot_.size(),
                          rect_.value_or(platform::Rect{}), transparent_};
    const RectProblem problem = check_capture_rect(check);
    if (problem != RectProblem::none) {
        set_message(rect_problem_text(problem, check), ui_color("red"));
        return;
    }
    const ReferenceCut cut =
        cut_reference_image(CutParams{shot_, *rect_, transparent_, s->entry->needs_alpha});
    if (!cut.ok()) {
        set_message(QStringLiteral("无法裁剪图像，未写入任何文件。\n详情：") + q(cut.error),
                    ui_color("red"));
        return;
    }
    // Copied now because refresh_plan below replaces plan_ and `s` must not be used after that.
    const std::string file(s->entry->file);
    const WriteOutcome written =
        write_reference_image(WriteParams{env_.images_dir, file, cut.image});
    if (!written.ok()) {
        set_message(QStringLiteral("保存失败：无法写入文件夹 %1（只读或没有权限？）。"
                                   "原来的文件没有改动。\n详情：%2")
                        .arg(q(path_to_utf8(env_.images_dir)), q(written.error)),
                    ui_color("red"));
        return;
    }
    QString text = QStringLiteral("已保存 %1（%2 × %3 像素）。")
                       .arg(q(path_to_utf8(written.written)))
                       .arg(cut.image.cols)
                       .arg(cut.image.rows);
    text += written.backup
                ? QStringLiteral("原来的文件已备份为 %1。").arg(q(path_to_utf8(*written.backup)))
                : QStringLiteral("此前没有这个文件，无需备份。");
    text += QStringLiteral("点击“验证”检查新图。");
    // Warnings do not stop the save; they are added to the success message, one per line.
    for (const std::string& w : cut.warnings) {
        text += QStringLiteral("\n注意：") + q(w);
    }
    // The old verdict belonged to the old picture. It has to go before refresh_plan, which asks
    // state_of for the text and colour of each row.
    verified_.erase(file);
    refresh_plan();
    show_step();
    // Set last because show_step can put a message of its own in the same label.
    set_message(text, ui_color("green"));
}

// Searches the screenshots taken so far for the reference images on the worker thread, then turns
// the result rows into one state per image. It works on the files in the images folder, so an
// unsaved selection plays no part.
void CaptureDialog::verify() {
    if (shot_.empty()) {
        set_message(rect_problem_text(RectProblem::no_screenshot, {}), ui_color("red"));
        return;
    }
    set_message(QStringLiteral("正在验证……"), ui_color("muted"));
    VerifyParams params;
    params.images_dir = env_.images_dir;
    // The current screenshot goes first, and the loop skips its screen so that no screen is
    // searched twice. The pictures are cloned because the worker reads them while the dialog keeps
    // its own.
    params.frames.push_back(VerifyFrame{shot_screen_, shot_.clone()});
    for (const auto& [screen, shot] : shots_) {
        if (screen != shot_screen_) {
            params.frames.push_back(VerifyFrame{screen, shot.clone()});
        }
    }
    run_job([this, params = std::move(params),
             settings = env_.verify_settings]() mutable -> std::function<void()> {
        // The settings are fetched on the worker thread, at the time of the run. Without a
        // provider, the defaults of VerifyParams apply.
        if (settings) {
            const VerifySettings v = settings();
            params.config = v.config;
            params.gray_threshold_offset = v.gray_threshold_offset;
        }
        std::vector<VerifyRow> rows = verify_reference_images(params);
        return [this, rows = std::move(rows)]() mutable {
            rows_ = std::move(rows);
            // An image's state follows its rows on its own screen.
            std::map<std::string, ImageState> states;
            for (const VerifyRow& r : rows_) {
                if (r.expected) {
                    // A weak match still counts as found, so it leads to verified; only fail does
                    // not.
                    const bool ok = r.verdict != Verdict::fail;
                    auto [it, fresh] =
                        states.emplace(r.name, ok ? ImageState::verified : ImageState::failed);
                    // emplace keeps an entry that already exists, so a later pass cannot hide an
                    // earlier fail: pass then fail, and fail then pass, both end as failed.
                    if (!fresh && !ok) {
                        it->second = ImageState::failed;
                    }
                }
            }
            // A fail on a screen where the image must not appear overrides success on its own
            // screen: passing on one and failing on the other ends as failed. A pass on such a
            // screen adds no state, because it does not show that the image can be found where it
            // belongs.
            for (const VerifyRow& r : rows_) {
                if (!r.expected && r.verdict == Verdict::fail) {
                    states[r.name] = ImageState::failed;
                }
            }
            // Results are merged, not replaced, so an image that got no state in this run keeps
            // the one from an earlier run.
            for (const auto& [name, state] : states) {
                verified_[name] = state;
            }
            show_rows();
            // Reads verified_ through state_of, so it has to follow the merge above; show_step
            // then repeats the new state in the description.
            refresh_plan();
            show_step();
            const bool ok = all_passed(rows_);
            const int screens = static_cast<int>(shots_.size());
            set_message(
                ok ? QStringLiteral("验证通过：已截取的 %1 个画面上，每一张图都符合预期。")
                         .arg(screens)
                   : QStringLiteral("有图像未通过验证（已截取的 %1 个画面）：请看下表中的提示。")
                         .arg(screens),
                ok ? ui_color("green") : ui_color("red"));
        };
    });
}

// Rebuilds the table from rows_. setItem hands each item to the table, which deletes the one it
// replaces, so repeated runs do not pile up items.
void CaptureDialog::show_rows() {
    table_->setRowCount(static_cast<int>(rows_.size()));
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
        const VerifyRow& r = rows_[static_cast<std::size_t>(i)];
        QString hints;
        for (const std::string& h : r.hints) {
            hints += (hints.isEmpty() ? QString() : QStringLiteral("\n")) + hint_text(h);
        }
        const QString position =
            r.position ? QStringLiteral("%1, %2").arg(r.position->x).arg(r.position->y)
                       : QStringLiteral("-");
        // The order must match the header labels set in build. The margin is printed with its
        // sign, so 0.05 appears as +0.050 and a score on the wrong side of the threshold can be
        // told apart at a glance.
        const QString cells[9] = {
            q(r.name),
            q(r.screen),
            r.expected ? QStringLiteral("应找到") : QStringLiteral("不应找到"),
            q(fmt::format("{:.3f}", r.score)),
            q(fmt::format("{:.3f}", r.threshold)),
            q(fmt::format("{:+.3f}", r.margin())),
            position,
            q(verdict_text(r.verdict)),
            hints,
        };
        for (int c = 0; c < 9; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (c == 7) {
                item->setForeground(verdict_colour(r.verdict));
                item->setFont(ui_font(FontUse::button));
            }
            table_->setItem(i, c, item);
        }
    }
    // Columns are sized before rows, because the height of a wrapped cell depends on the width of
    // its column.
    table_->resizeColumnsToContents();
    table_->resizeRowsToContents();
}

}  // namespace korvane::ui

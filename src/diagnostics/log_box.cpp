/*
 * Keeps a message count apart from the stored text lines, since one message may split into
 * several, and returns the change a window must mirror.
 */
#include "diagnostics/log_box.h"

namespace korvane {

LogBox::Change LogBox::append(const std::string& display_line) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = display_line.find('\n', start);
        if (nl == std::string::npos) {
            lines_.push_back(display_line.substr(start));
            break;
        }
        lines_.push_back(display_line.substr(start, nl - start));
        start = nl + 1;
    }
    ++line_count_;
    std::size_t removed = 0;
    if (line_count_ > kTrimThreshold) {
        const auto keep = static_cast<std::size_t>(kKeepLines);
        // With one-line messages, the 1201st leaves 1201 lines, so 401 go. Restarting at 800, the
        // next trim comes 401 messages later.
        if (lines_.size() > keep) {
            removed = lines_.size() - keep;
            lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(removed));
        }
        line_count_ = kKeepLines;
    }
    return Change{display_line + "\n", removed};
}

std::string LogBox::text() const {
    std::string out;
    for (const auto& line : lines_) {
        out += line;
        out.push_back('\n');
    }
    return out;
}

}  // namespace korvane

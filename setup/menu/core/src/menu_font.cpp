// Font kinds and fitting.
#include "menu_core/menu_font.h"

namespace menu {

namespace {
constexpr const char* kTimes = "Times New Roman";
// MS P Mincho in Shift-JIS, the encoding its character set asks the face name in.
constexpr const char* kMincho = "\x82\x6c\x82\x72\x20\x82\x6f\x96\xbe\x92\xa9";
constexpr int kAnsi = 0;
constexpr int kShiftJis = 128;
}  // namespace

FontKind font_kind(FontUse use, bool japanese) {
    switch (use) {
        case FontUse::title:
            return {kTimes, true, kAnsi, 22};
        case FontUse::label:
            return japanese ? FontKind{kMincho, true, kShiftJis, 18}
                            : FontKind{kTimes, true, kAnsi, 22};
        case FontUse::memo:
            return japanese ? FontKind{kMincho, false, kShiftJis, 14}
                            : FontKind{kTimes, true, kAnsi, 18};
        case FontUse::copyright:
            break;
    }
    return {kTimes, true, kAnsi, 16};
}

int fit_height(const FontKind& kind, Box box, const std::function<int(int height)>& text_right) {
    int height = kind.start_height;
    while (height > 2 && text_right(height) > box.right) --height;
    return height;
}

}  // namespace menu

// The four font kinds and the search for the largest height that fits a text into a box.
#pragma once

#include <functional>
#include <string_view>

#include "menu_core/menu_geometry.h"

namespace menu {

struct FontKind {
    const char* face;  // in the character set's own encoding
    bool italic;
    int charset;  // 0 ANSI, 128 Shift-JIS
    int start_height;
};

inline constexpr int kFontWeight = 700;

enum class FontUse { title = 1, label = 2, memo = 3, copyright = 4 };

FontKind font_kind(FontUse use, bool japanese);

// `text_right` measures the text on one line from the box's left edge in the kind's font at
// a height and gives its right end.
int fit_height(const FontKind& kind, Box box, const std::function<int(int height)>& text_right);

}  // namespace menu

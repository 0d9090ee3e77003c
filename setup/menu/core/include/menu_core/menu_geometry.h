// Where everything of a page lies, in client pixels: the window's size, the header, the
// title band, every button with its shapes and hit areas, the note, the footer and Exit.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "menu_core/menu_page.h"

namespace menu {

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// Left, top, right, bottom. Drawn as the system draws rectangles; as a hit area both edges
// belong to it.
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool contains(Point p) const {
        return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom;
    }
    bool operator==(const Box&) const = default;
};

// Sizes the program takes from its pictures and from the system.
struct Metrics {
    int marker_width = 29;    // picture 303: W
    int marker_height = 27;   // picture 303: H
    int footer_height = 23;   // picture 304
    int header0_height = 0;   // picture 301
    int header12_height = 0;  // picture 302
    int caption_height = 0;   // the system's caption bar
};

struct ItemGeometry {
    bool two_rows = false;  // layout 2 with a second command: heading, Install, Uninstall
    Box marker;             // the first (or only) button's marker
    Box bar;                // bar, or the heading row's frame
    Box label;              // where the label is fitted
    Box area;               // the first button's hit area
    // Two-row items only.
    Box second_marker;
    std::array<Point, 4> install{}, uninstall{};
    Box install_text, uninstall_text;
    std::optional<Box> second_area;
};

struct ExitGeometry {
    Box outer, inner, text;
};

struct PageGeometry {
    int window_width = 0, window_height = 0;
    int items_height = 0;  // E
    Point header;
    std::vector<ItemGeometry> items;
    ExitGeometry exit;
    bool memo_shown = false;
    Box memo, memotext1, memotext2;
    int footer_y = 0;
};

PageGeometry page_geometry(const Page& page, const Metrics& metrics, bool japanese);
// The title band spans the client width; the copyright box hangs off the client's corner.
Box title_band(const Page& page, const Metrics& metrics, bool japanese, int client_width);
Box copyright_box(int client_right, int client_bottom);
// Top left of a window of the given size centred on `centre`, moved to keep it right of and
// below 0 and then inside the work area's right and bottom edges.
Point place_window(Point centre, int width, int height, Box work_area);
// The centre a moved window leaves; nothing for a minimised window.
std::optional<Point> moved_centre(Box window_rect);

}  // namespace menu

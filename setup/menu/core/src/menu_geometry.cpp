// Sizes and positions of a page. W and H are the marker picture's size; E is the height of
// the item block; every y below the items is counted from E.
#include "menu_core/menu_geometry.h"

namespace menu {

namespace {

int items_height(const Page& page, int marker_height) {
    int e = 0;
    for (const Item& item : page.items) {
        e += marker_height + 6;
        if (page.layout == 2 && item.has_second()) e += marker_height;
    }
    return e;
}

ItemGeometry one_row(int layout, int y, int w, int h) {
    ItemGeometry g;
    if (layout == 2) {
        g.bar = {w + 10, y, 510, y + h};
        g.label = g.bar;
        g.marker = {11, y, w + 11, y + h};
        g.area = {11, y, 510, y + h};
    } else {
        int right = layout == 0 ? w + 320 : w + 510;
        g.marker = {10, y, w + 10, y + h};
        g.bar = {w + 9, y, right, y + h};
        g.label = {w + 14, y, right, y + h};
        g.area = {10, y, right, y + h};
    }
    return g;
}

ItemGeometry two_rows(int y, int w, int h) {
    ItemGeometry g;
    g.two_rows = true;
    int y2 = y + h;
    int b = y2 + h - 1;
    int gap = (500 - w) / 2;
    g.bar = {w + 10, y, 510, y + h + 1};
    g.label = g.bar;
    g.marker = {11, y2, w + 11, y2 + h};
    g.second_marker = {509, y2, w + 509, y2 + h};
    g.install = {{{w + 10, y2}, {w + 10, b}, {w + gap + 11 - h, b}, {w + gap + 10, y2}}};
    g.install_text = {w + 10, y2, w + gap + 11 - h, b};
    g.uninstall = {{{w + gap + 10, y2}, {w + gap + 9 + h, b}, {509, b}, {509, y2}}};
    g.uninstall_text = {w + gap + 9 + h, y2, 509, b};
    g.area = {11, y2, w + gap + 10, b};
    g.second_area = Box{w + gap + 10, y2, w + 509, b};
    return g;
}

}  // namespace

PageGeometry page_geometry(const Page& page, const Metrics& m, bool japanese) {
    PageGeometry g;
    const int w = m.marker_width;
    const int h = m.marker_height;
    const int e = items_height(page, h);
    g.items_height = e;
    g.memo_shown = page.memo_shown();
    if (page.layout == 0) {
        g.window_width = 365;
        g.window_height = e + m.caption_height + m.footer_height + (japanese ? 0 : 115) + 181;
        g.header = japanese ? Point{30, 20} : Point{48, 10};
    } else {
        g.window_width = 555;
        g.window_height = e + m.caption_height + m.footer_height + 296 - (g.memo_shown ? 0 : 80);
        g.header = japanese ? Point{70, 30} : Point{80, 10};
    }

    const int first_y = page.layout == 0 ? (japanese ? 115 : 230) : 150;
    int offset = 0;
    for (const Item& item : page.items) {
        const int y = first_y + offset;
        const bool two = page.layout == 2 && item.has_second();
        g.items.push_back(two ? two_rows(y, w, h) : one_row(page.layout, y, w, h));
        offset += h + 6 + (two ? h : 0);
    }

    const int t = e + first_y;
    if (page.layout == 0) {
        g.exit = {{130, t, 230, t + 40}, {136, t + 6, 224, t + 34}, {131, t + 6, 224, t + 34}};
        g.footer_y = e + (japanese ? 175 : 290);
    } else {
        g.exit = {{225, t, 325, t + 40}, {231, t + 6, 319, t + 34}, {226, t + 6, 319, t + 34}};
        g.footer_y = e + 210 + (g.memo_shown ? 80 : 0);
    }
    if (g.memo_shown) {
        g.memo = {75, e + 210, 475, e + 240};
        g.memotext1 = {40, e + 245, 520, e + 260};
        g.memotext2 = {40, e + 260, 520, e + 275};
    }
    return g;
}

Box title_band(const Page& page, const Metrics& m, bool japanese, int client_width) {
    if (page.layout == 0) return {0, m.header0_height + 30, client_width, m.header0_height + 52};
    int top = m.header12_height + (japanese ? 46 : 6);
    return {0, top, client_width, top + 22};
}

Box copyright_box(int client_right, int client_bottom) {
    return {client_right - 235, client_bottom - 19, client_right - 12, client_bottom};
}

Point place_window(Point centre, int width, int height, Box work_area) {
    const int w2 = width / 2;
    const int h2 = height / 2;
    if (centre.x - w2 < 0) centre.x = w2;
    if (work_area.right < centre.x + w2) centre.x = work_area.right - w2;
    if (centre.y - h2 < 0) centre.y = h2;
    if (work_area.bottom < centre.y + h2) centre.y = work_area.bottom - h2;
    return {centre.x - w2, centre.y - h2};
}

std::optional<Point> moved_centre(Box r) {
    if (r.right < 0 || r.bottom < 0) return std::nullopt;
    return Point{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

}  // namespace menu

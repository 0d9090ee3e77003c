// GDI drawing of the page geometry the core computes. Boxes are drawn as GDI draws
// rectangles and ellipses (right and bottom edges outside).
#include "menu_paint.h"

#include <optional>
#include <string>

#include "menu_core/menu_font.h"
#include "menu_resources.h"

namespace menu::win {

namespace {

RECT rect(const Box& b) {
    return RECT{b.left, b.top, b.right, b.bottom};
}

HFONT create_font(const FontKind& kind, int height) {
    return CreateFontA(height, 0, 0, 0, kFontWeight, kind.italic, FALSE, FALSE,
                       static_cast<DWORD>(kind.charset), OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, kind.face);
}

// The largest font of the kind that fits `text` into the box on one line; the caller
// deletes it.
HFONT fit_font(FontUse use, bool japanese, HDC dc, const std::string& text, const Box& box) {
    const FontKind kind = font_kind(use, japanese);
    int height = fit_height(kind, box, [&](int h) {
        HFONT font = create_font(kind, h);
        HGDIOBJ old = SelectObject(dc, font);
        RECT r = rect(box);
        DrawTextA(dc, text.c_str(), -1, &r, DT_SINGLELINE | DT_LEFT | DT_CALCRECT);
        SelectObject(dc, old);
        DeleteObject(font);
        return static_cast<int>(r.right);
    });
    return create_font(kind, height);
}

void draw_text(HDC dc, HFONT font, const std::string& text, const Box& box, COLORREF colour,
               UINT format) {
    HGDIOBJ old = SelectObject(dc, font);
    SetTextColor(dc, colour);
    SetBkMode(dc, TRANSPARENT);
    RECT r = rect(box);
    DrawTextA(dc, text.c_str(), -1, &r, format | DT_SINGLELINE | DT_VCENTER);
    SelectObject(dc, old);
}

void draw_fitted(HDC dc, FontUse use, bool japanese, const std::string& text, const Box& box,
                 COLORREF colour, UINT format) {
    HFONT font = fit_font(use, japanese, dc, text, box);
    draw_text(dc, font, text, box, colour, format);
    DeleteObject(font);
}

// A shape framed in `pen`, filled with `fill` or left unfilled.
template <typename Draw>
void shape(HDC dc, COLORREF pen, std::optional<COLORREF> fill, Draw draw) {
    HPEN p = CreatePen(PS_SOLID, 1, pen);
    HBRUSH b = fill ? CreateSolidBrush(*fill) : static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    HGDIOBJ old_pen = SelectObject(dc, p);
    HGDIOBJ old_brush = SelectObject(dc, b);
    draw();
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(p);
    if (fill) DeleteObject(b);
}

void rectangle(HDC dc, const Box& box, COLORREF pen, std::optional<COLORREF> fill) {
    shape(dc, pen, fill, [&] { Rectangle(dc, box.left, box.top, box.right, box.bottom); });
}

void ellipse(HDC dc, const Box& box, COLORREF pen, std::optional<COLORREF> fill) {
    shape(dc, pen, fill, [&] { Ellipse(dc, box.left, box.top, box.right, box.bottom); });
}

void polygon(HDC dc, const std::array<Point, 4>& corners, COLORREF colour) {
    POINT p[4];
    for (int i = 0; i < 4; ++i) p[i] = POINT{corners[i].x, corners[i].y};
    shape(dc, colour, colour, [&] { Polygon(dc, p, 4); });
}

}  // namespace

bool Pictures::load(HINSTANCE instance) {
    header_small = LoadBitmapA(instance, MAKEINTRESOURCEA(MENU_HEADER_SMALL));
    header_wide = LoadBitmapA(instance, MAKEINTRESOURCEA(MENU_HEADER_WIDE));
    marker = LoadBitmapA(instance, MAKEINTRESOURCEA(MENU_MARKER));
    footer = LoadBitmapA(instance, MAKEINTRESOURCEA(MENU_FOOTER));
    return header_small && header_wide && marker && footer;
}

void Pictures::release() {
    for (HBITMAP* p : {&header_small, &header_wide, &marker, &footer}) {
        if (*p) DeleteObject(*p);
        *p = nullptr;
    }
}

int picture_width(HBITMAP picture) {
    BITMAP b{};
    return GetObjectA(picture, sizeof b, &b) ? b.bmWidth : 0;
}

int picture_height(HBITMAP picture) {
    BITMAP b{};
    return GetObjectA(picture, sizeof b, &b) ? b.bmHeight : 0;
}

void Painter::release() {
    if (buffer_dc_) {
        SelectObject(buffer_dc_, buffer_old_);
        DeleteDC(buffer_dc_);
        buffer_dc_ = nullptr;
    }
    if (buffer_) DeleteObject(buffer_);
    buffer_ = nullptr;
}

void Painter::blit(HDC dc, HBITMAP picture, int x, int y) {
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(source, picture);
    BitBlt(dc, x, y, picture_width(picture), picture_height(picture), source, 0, 0, SRCCOPY);
    SelectObject(source, old);
    DeleteDC(source);
}

void Painter::load_page(HWND window, const MenuState& state) {
    const Page& page = state.page();
    const PageGeometry& g = state.geometry();
    const Colours& c = page.colours;
    const bool japanese = state.japanese();

    SetWindowPos(window, nullptr, 0, 0, g.window_width, g.window_height,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client;
    GetClientRect(window, &client);

    release();
    HDC window_dc = GetDC(window);
    buffer_width_ = GetSystemMetrics(SM_CXSCREEN);
    buffer_height_ = GetSystemMetrics(SM_CYSCREEN);
    buffer_dc_ = CreateCompatibleDC(window_dc);
    buffer_ = CreateCompatibleBitmap(window_dc, buffer_width_, buffer_height_);
    ReleaseDC(window, window_dc);
    buffer_old_ = SelectObject(buffer_dc_, buffer_);
    HDC dc = buffer_dc_;
    RECT all{0, 0, buffer_width_, buffer_height_};
    HBRUSH back = CreateSolidBrush(c.back);
    FillRect(dc, &all, back);
    DeleteObject(back);

    blit(dc, page.layout == 0 ? pictures_.header_small : pictures_.header_wide, g.header.x,
         g.header.y);
    draw_fitted(dc, FontUse::title, japanese, page.title,
                title_band(page, state.metrics(), japanese, client.right), c.title, DT_CENTER);
    paint_items(dc, state);
    if (g.memo_shown) {
        ellipse(dc, g.memo, c.memo, c.memo);
        draw_fitted(dc, FontUse::memo, japanese, page.memo, g.memo, c.itemtext, DT_CENTER);
        HFONT font = fit_font(FontUse::memo, japanese, dc, page.memotext1, g.memotext1);
        draw_text(dc, font, page.memotext1, g.memotext1, c.memotext, DT_LEFT);
        draw_text(dc, font, page.memotext2, g.memotext2, c.memotext, DT_LEFT);
        DeleteObject(font);
    }
    blit(dc, pictures_.footer, 0, g.footer_y);
    draw_fitted(dc, FontUse::copyright, japanese, page.copyright,
                copyright_box(client.right, client.bottom), c.copyright, DT_RIGHT);

    RECT work;
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    Point at = place_window(state.centre(), g.window_width, g.window_height,
                            Box{work.left, work.top, work.right, work.bottom});
    MoveWindow(window, at.x, at.y, g.window_width, g.window_height, TRUE);
    ShowWindow(window, SW_SHOW);
    InvalidateRect(window, nullptr, FALSE);
}

void Painter::paint(HWND window, const MenuState& state) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    if (buffer_dc_) {
        paint_items(buffer_dc_, state);
        BitBlt(dc, 0, 0, buffer_width_, buffer_height_, buffer_dc_, 0, 0, SRCCOPY);
    }
    EndPaint(window, &ps);
}

void Painter::paint_changes(HWND window, const MenuState& state, const ChangeSet& changes) {
    HDC dc = GetDC(window);
    for (int item : changes.items) paint_item(dc, state, item);
    if (changes.exit) paint_exit(dc, state);
    ReleaseDC(window, dc);
}

void Painter::paint_items(HDC dc, const MenuState& state) {
    for (int i = 0; i < static_cast<int>(state.page().items.size()); ++i) paint_item(dc, state, i);
    paint_exit(dc, state);
}

void Painter::paint_marker(HDC dc, const MenuState& state, const Box& box, bool selected) {
    const Colours& c = state.page().colours;
    if (selected) {
        blit(dc, pictures_.marker, box.left, box.top);
        rectangle(dc, box, c.select, std::nullopt);
    } else {
        rectangle(dc, box, c.item, c.back);
    }
}

void Painter::paint_item(HDC dc, const MenuState& state, int i) {
    const Item& item = state.page().items[i];
    const ItemGeometry& g = state.geometry().items[i];
    const Colours& c = state.page().colours;
    const Selection& s = state.selection();
    const bool japanese = state.japanese();
    auto colour = [&](bool selected) { return selected ? c.select : c.item; };

    if (!g.two_rows) {
        const bool selected = s.selects(i, 0);
        const bool centred = state.page().layout == 2;
        if (!centred) paint_marker(dc, state, g.marker, selected);
        rectangle(dc, g.bar, colour(selected), colour(selected));
        draw_fitted(dc, FontUse::label, japanese, item.label, g.label, c.itemtext,
                    centred ? DT_CENTER : DT_LEFT);
        if (centred) paint_marker(dc, state, g.marker, selected);
        return;
    }
    const COLORREF heading = colour(s.selects_item(i));
    rectangle(dc, g.bar, heading, c.back);
    draw_fitted(dc, FontUse::label, japanese, item.label, g.label, heading, DT_CENTER);
    paint_marker(dc, state, g.marker, s.selects(i, 0));
    paint_marker(dc, state, g.second_marker, s.selects(i, 1));
    polygon(dc, g.install, colour(s.selects(i, 0)));
    draw_fitted(dc, FontUse::label, japanese, "Install", g.install_text, c.itemtext, DT_CENTER);
    polygon(dc, g.uninstall, colour(s.selects(i, 1)));
    draw_fitted(dc, FontUse::label, japanese, "Uninstall", g.uninstall_text, c.itemtext, DT_CENTER);
    rectangle(dc, g.bar, heading, std::nullopt);
}

void Painter::paint_exit(HDC dc, const MenuState& state) {
    const ExitGeometry& e = state.geometry().exit;
    const Colours& c = state.page().colours;
    const bool selected = state.selection().kind == Selection::Kind::exit;
    ellipse(dc, e.outer, c.item2, c.item2);
    ellipse(dc, e.inner, selected ? c.select : c.item, selected ? c.select : c.item);
    draw_fitted(dc, FontUse::title, state.japanese(), "Exit", e.text, c.itemtext, DT_CENTER);
}

}  // namespace menu::win

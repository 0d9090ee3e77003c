// Drawing of the menu's pages: a screen-sized back buffer that each page load fills, the
// buttons redrawn into it on every paint request, and the changed buttons drawn straight
// into the window between paints.
#pragma once

#include <windows.h>

#include "menu_core/menu_state.h"

namespace menu::win {

struct Pictures {
    HBITMAP header_small = nullptr;  // layout 0
    HBITMAP header_wide = nullptr;   // layouts 1 and 2
    HBITMAP marker = nullptr;
    HBITMAP footer = nullptr;
    bool load(HINSTANCE instance);
    void release();
};

int picture_width(HBITMAP picture);
int picture_height(HBITMAP picture);

class Painter {
  public:
    explicit Painter(const Pictures& pictures) : pictures_(pictures) {}
    ~Painter() { release(); }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // A loaded page: size, back buffer, placement and showing of the window.
    void load_page(HWND window, const MenuState& state);
    // A paint request.
    void paint(HWND window, const MenuState& state);
    void paint_changes(HWND window, const MenuState& state, const ChangeSet& changes);
    void release();

  private:
    void paint_items(HDC dc, const MenuState& state);
    void paint_item(HDC dc, const MenuState& state, int index);
    void paint_exit(HDC dc, const MenuState& state);
    void paint_marker(HDC dc, const MenuState& state, const Box& box, bool selected);
    void blit(HDC dc, HBITMAP picture, int x, int y);

    const Pictures& pictures_;
    HDC buffer_dc_ = nullptr;
    HBITMAP buffer_ = nullptr;
    HGDIOBJ buffer_old_ = nullptr;
    int buffer_width_ = 0, buffer_height_ = 0;
};

}  // namespace menu::win

// Window sizes, button shapes and hit areas, Exit, note and footer positions, placement.
#include "menu_core/menu_geometry.h"

#include <gtest/gtest.h>

#include "menu_core/menu_font.h"

namespace menu {
namespace {

// W 29, H 27 as the marker picture; caption 20, footer 23.
Metrics metrics() {
    Metrics m;
    m.caption_height = 20;
    m.header0_height = 150;
    m.header12_height = 100;
    return m;
}

// Two items, the second with a second command.
Page page(int layout, bool memo) {
    Page p;
    p.layout = layout;
    p.items = {{"One", "a.exe", ""}, {"Two", "b.exe", "c.exe"}};
    if (memo) p.memo = "Note";
    return p;
}

TEST(MenuGeometry, WindowSizeByLayoutNoteAndLanguage) {
    struct Case {
        int layout;
        bool memo;
        bool japanese;
        int width, height, footer_y;
    } cases[] = {
        // E = 66 on layouts 0 and 1; layout 2 adds H for the two-button item: 93.
        {0, false, false, 365, 405, 356}, {0, false, true, 365, 290, 241},
        {0, true, false, 365, 405, 356},  {1, true, false, 555, 405, 356},
        {1, false, false, 555, 325, 276}, {1, true, true, 555, 405, 356},
        {2, true, false, 555, 432, 383},  {2, false, true, 555, 352, 303},
    };
    for (const Case& c : cases) {
        PageGeometry g = page_geometry(page(c.layout, c.memo), metrics(), c.japanese);
        std::string name = "layout " + std::to_string(c.layout) + (c.memo ? " memo" : "") +
                           (c.japanese ? " japanese" : "");
        EXPECT_EQ(g.window_width, c.width) << name;
        EXPECT_EQ(g.window_height, c.height) << name;
        EXPECT_EQ(g.footer_y, c.footer_y) << name;
        EXPECT_EQ(g.memo_shown, c.memo && c.layout != 0) << name;
    }
}

TEST(MenuGeometry, OneButtonRows) {
    // Layout 0, not Japanese: items from y 230, one row of H + 6 each.
    PageGeometry g0 = page_geometry(page(0, false), metrics(), false);
    ASSERT_EQ(g0.items.size(), 2u);
    EXPECT_EQ(g0.items[1].marker, (Box{10, 263, 39, 290}));
    EXPECT_EQ(g0.items[1].bar, (Box{38, 263, 349, 290}));
    EXPECT_EQ(g0.items[1].label, (Box{43, 263, 349, 290}));
    EXPECT_EQ(g0.items[1].area, (Box{10, 263, 349, 290}));
    EXPECT_FALSE(g0.items[1].second_area) << "no second button is drawn on layout 0";
    // Japanese layout 0 starts 115 pixels higher; layout 1 reaches further right.
    EXPECT_EQ(page_geometry(page(0, false), metrics(), true).items[0].marker.top, 115);
    EXPECT_EQ(page_geometry(page(1, false), metrics(), false).items[0].area,
              (Box{10, 150, 539, 177}));
}

TEST(MenuGeometry, TwoButtonRowOfLayoutTwo) {
    PageGeometry g = page_geometry(page(2, false), metrics(), false);
    ASSERT_EQ(g.items.size(), 2u);
    const ItemGeometry& one = g.items[0];
    EXPECT_FALSE(one.two_rows);
    EXPECT_EQ(one.bar, (Box{39, 150, 510, 177}));
    EXPECT_EQ(one.marker, (Box{11, 150, 40, 177}));
    EXPECT_EQ(one.area, (Box{11, 150, 510, 177}));

    // Y 183, Y2 210, B 236, G = (500 - 29) / 2 = 235.
    const ItemGeometry& two = g.items[1];
    EXPECT_TRUE(two.two_rows);
    EXPECT_EQ(two.bar, (Box{39, 183, 510, 211}));
    EXPECT_EQ(two.marker, (Box{11, 210, 40, 237}));
    EXPECT_EQ(two.second_marker, (Box{509, 210, 538, 237}));
    EXPECT_EQ(two.install, (std::array<Point, 4>{{{39, 210}, {39, 236}, {248, 236}, {274, 210}}}));
    EXPECT_EQ(two.install_text, (Box{39, 210, 248, 236}));
    EXPECT_EQ(two.uninstall,
              (std::array<Point, 4>{{{274, 210}, {300, 236}, {509, 236}, {509, 210}}}));
    EXPECT_EQ(two.uninstall_text, (Box{300, 210, 509, 236}));
    EXPECT_EQ(two.area, (Box{11, 210, 274, 236}));
    ASSERT_TRUE(two.second_area);
    EXPECT_EQ(*two.second_area, (Box{274, 210, 538, 236}));
}

TEST(MenuGeometry, ExitNoteAndCorners) {
    struct Case {
        int layout;
        bool japanese;
        ExitGeometry exit;
    } cases[] = {
        {0, false, {{130, 296, 230, 336}, {136, 302, 224, 330}, {131, 302, 224, 330}}},
        {0, true, {{130, 181, 230, 221}, {136, 187, 224, 215}, {131, 187, 224, 215}}},
        {2, false, {{225, 243, 325, 283}, {231, 249, 319, 277}, {226, 249, 319, 277}}},
    };
    for (const Case& c : cases) {
        ExitGeometry e = page_geometry(page(c.layout, false), metrics(), c.japanese).exit;
        EXPECT_EQ(e.outer, c.exit.outer) << c.layout << c.japanese;
        EXPECT_EQ(e.inner, c.exit.inner) << c.layout << c.japanese;
        EXPECT_EQ(e.text, c.exit.text) << c.layout << c.japanese;
    }
    PageGeometry g = page_geometry(page(1, true), metrics(), false);
    EXPECT_EQ(g.memo, (Box{75, 276, 475, 306}));
    EXPECT_EQ(g.memotext1, (Box{40, 311, 520, 326}));
    EXPECT_EQ(g.memotext2, (Box{40, 326, 520, 341}));
    EXPECT_EQ(title_band(page(0, false), metrics(), false, 359), (Box{0, 180, 359, 202}));
    EXPECT_EQ(title_band(page(2, false), metrics(), true, 549), (Box{0, 146, 549, 168}));
    EXPECT_EQ(title_band(page(2, false), metrics(), false, 549), (Box{0, 106, 549, 128}));
    EXPECT_EQ(copyright_box(549, 400), (Box{314, 381, 537, 400}));
}

TEST(MenuGeometry, HitAreasHoldTheirEdges) {
    Box b{10, 20, 30, 40};
    EXPECT_TRUE(b.contains({10, 20}));
    EXPECT_TRUE(b.contains({30, 40}));
    EXPECT_FALSE(b.contains({31, 40}));
    EXPECT_FALSE(b.contains({30, 41}));
    EXPECT_FALSE(b.contains({9, 30}));
}

TEST(MenuGeometry, PlacementKeepsTheWindowOnTheWorkArea) {
    const Box work{0, 0, 1024, 768};
    struct Case {
        const char* name;
        Point centre;
        int width, height;
        Point top_left;
    } cases[] = {
        {"centred", {512, 384}, 555, 400, {235, 184}},
        {"off the left and top", {100, 50}, 555, 400, {0, 0}},
        {"off the right and bottom", {1000, 700}, 555, 400, {470, 368}},
        {"wider than the area", {512, 384}, 1200, 400, {-176, 184}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(place_window(c.centre, c.width, c.height, work), c.top_left) << c.name;
    EXPECT_EQ(moved_centre({100, 50, 655, 450}), (Point{377, 250}));
    EXPECT_FALSE(moved_centre({-32000, -32000, -31840, -31970})) << "a minimised window";
}

TEST(MenuFont, FitsByShrinkingToTwoPixels) {
    const Box box{10, 0, 110, 30};
    // The text is as wide as five times the height.
    auto five = [&](int height) { return box.left + 5 * height; };
    EXPECT_EQ(fit_height(font_kind(FontUse::title, false), box, five), 20);
    auto narrow = [&](int height) { return box.left + height; };
    EXPECT_EQ(fit_height(font_kind(FontUse::label, false), box, narrow), 22);
    auto never = [](int) { return 1000; };
    EXPECT_EQ(fit_height(font_kind(FontUse::memo, true), box, never), 2);

    EXPECT_EQ(font_kind(FontUse::label, true).charset, 128);
    EXPECT_EQ(font_kind(FontUse::label, true).start_height, 18);
    EXPECT_FALSE(font_kind(FontUse::memo, true).italic);
    EXPECT_EQ(font_kind(FontUse::memo, false).start_height, 18);
    EXPECT_EQ(font_kind(FontUse::copyright, true).charset, 0);
}

}  // namespace
}  // namespace menu

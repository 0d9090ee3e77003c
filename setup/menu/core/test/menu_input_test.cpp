// Keys, pointer and clicks on a page, with the change painter's set.
#include <gtest/gtest.h>

#include "menu_core/menu_state.h"
#include "menu_fakes.h"

namespace menu {
namespace {

class MenuInput : public ::testing::Test {
  protected:
    // Items "1" (one button) or "2" (two) in order, on page `section`.
    void open(const std::string& section, const std::string& shape) {
        profile.set("topmenu.en", "menu", section);
        for (std::size_t i = 0; i < shape.size(); ++i) {
            std::string n = std::to_string(i + 1);
            profile.set(section, "item" + n,
                        "L" + n + ",run" + n + ".exe" + (shape[i] == '2' ? ",undo" + n : ""));
        }
        state = std::make_unique<MenuState>(profile, registry, launcher, locale, Metrics{});
        ASSERT_EQ(state->start().view, Outcome::View::page);
    }
    Outcome press(const std::string& keys) {
        Outcome last;
        for (char k : keys) {
            Key key = k == 'R'   ? Key::right
                      : k == 'L' ? Key::left
                      : k == 'U' ? Key::up
                      : k == 'D' ? Key::down
                      : k == 'E' ? Key::enter
                                 : Key::escape;
            last = state->key(key);
        }
        return last;
    }

    test::FakeProfile profile;
    test::FakeRegistry registry;
    test::FakeLauncher launcher;
    test::FakeLocale locale;
    std::unique_ptr<MenuState> state;
};

const Selection kExit = Selection::of_exit();
Selection button(int item, int b) {
    return Selection::of_button(item, b);
}

TEST_F(MenuInput, ArrowKeysWalkTheElements) {
    struct Case {
        const char* name;
        const char* shape;
        const char* keys;
        Selection selected;
        Column column;
    } cases[] = {
        {"right with nothing selected", "1212", "R", button(0, 0), Column::first},
        {"right onto a second button", "1212", "RRR", button(1, 1), Column::second},
        {"left with nothing selected", "1212", "L", kExit, Column::first},
        {"left from exit to the last second button", "1212", "LL", button(3, 1), Column::second},
        {"left from exit to a last one-button item", "121", "LL", button(2, 0), Column::first},
        {"right from the last button to exit", "1212", "LLR", kExit, Column::second},
        {"right from exit to item 1", "1212", "LLRR", button(0, 0), Column::first},
        {"left from a second to its first", "1212", "RRRL", button(1, 0), Column::first},
        {"left from a first to the previous second", "1212", "RRRRL", button(1, 1), Column::second},
        {"left from item 1 to exit", "1212", "RL", kExit, Column::first},
        {"down through a one-button item keeps second", "1212", "RRRD", button(2, 0),
         Column::second},
        {"down onto the next second button", "1212", "RRRDD", button(3, 1), Column::second},
        {"down from the last item to exit", "1212", "LLD", kExit, Column::second},
        {"down from exit to item 1", "2", "LLDD", button(0, 1), Column::second},
        {"down with nothing selected", "1212", "D", button(0, 0), Column::first},
        {"up from item 1 to exit", "1212", "RU", kExit, Column::first},
        {"up from exit to the last item", "1212", "RUU", button(3, 0), Column::first},
        {"up with nothing selected", "1212", "U", kExit, Column::first},
        {"up keeps second", "1212", "RRRU", button(0, 0), Column::second},
        {"no items: only exit", "", "RDL", kExit, Column::first},
    };
    for (const Case& c : cases) {
        profile = {};
        open("menu0p", c.shape);
        press(c.keys);
        EXPECT_EQ(state->selection(), c.selected) << c.name;
        EXPECT_EQ(state->column(), c.column) << c.name;
        EXPECT_TRUE(launcher.lines.empty()) << c.name;
    }
}

TEST_F(MenuInput, ArrowsReportWhatChanged) {
    open("menu2p", "1212");
    Outcome out = press("RRR");
    EXPECT_EQ(out.view, Outcome::View::changes);
    EXPECT_EQ(out.changes, (ChangeSet{{1}, false})) << "one item's two buttons";
    out = press("D");
    EXPECT_EQ(out.changes, (ChangeSet{{1, 2}, false}));
    out = press("DD");
    EXPECT_EQ(out.changes, (ChangeSet{{3}, true}));
    out = press("D");
    EXPECT_EQ(out.changes, (ChangeSet{{0}, true}));
}

TEST_F(MenuInput, EnterAndEscape) {
    open("menu0p", "12");
    EXPECT_EQ(press("E").view, Outcome::View::none) << "enter with nothing selected";
    EXPECT_TRUE(launcher.lines.empty());
    press("RRRE");
    EXPECT_EQ(launcher.lines, (std::vector<std::string>{"undo2"}))
        << "a second button undrawn on layout 0 still runs its command";
    press("LE");
    EXPECT_EQ(launcher.lines.back(), "run2.exe");
    EXPECT_EQ(state->selection(), button(1, 0)) << "a started program leaves the page as it is";
    EXPECT_EQ(press("LLE").view, Outcome::View::close) << "exit on the first page";
    EXPECT_EQ(press("X").view, Outcome::View::close) << "esc on the first page";
}

TEST_F(MenuInput, FailedStartShowsItsMessage) {
    open("menu0p", "1");
    launcher.succeeds = false;
    Outcome out = press("RE");
    EXPECT_EQ(out.message, kMessageUnsupported);
    EXPECT_EQ(out.view, Outcome::View::none);
}

TEST_F(MenuInput, PointerSelectsByInclusiveAreas) {
    // Layout 2: item 1 one row at 150-177; item 2 two rows, its buttons at 210-236, the
    // first from x 11 to 274, the second from 274 to 538; Exit at (225, 243)-(325, 283).
    open("menu2p", "12");
    struct Step {
        const char* name;
        Point at;
        Selection selected;
        bool repaint;
        Column column;
    } steps[] = {
        {"marker's top left corner", {11, 150}, button(0, 0), true, Column::first},
        {"bar's bottom right corner", {510, 177}, button(0, 0), false, Column::first},
        {"between the items", {100, 180}, {}, true, Column::first},
        {"second button", {275, 236}, button(1, 1), true, Column::second},
        {"shared edge column goes to the first", {274, 220}, button(1, 0), true, Column::first},
        {"second marker's right edge", {538, 210}, button(1, 1), true, Column::second},
        {"heading row has no button", {300, 190}, {}, true, Column::second},
        {"exit's box", {325, 283}, kExit, true, Column::second},
        {"off every button", {5, 5}, {}, true, Column::second},
    };
    for (const Step& s : steps) {
        Outcome out = state->pointer_moved(s.at);
        EXPECT_EQ(state->selection(), s.selected) << s.name;
        EXPECT_EQ(out.view == Outcome::View::changes, s.repaint) << s.name;
        EXPECT_EQ(state->column(), s.column) << s.name;
    }
    state->pointer_moved({11, 150});
    Outcome off = state->pointer_moved({5, 5});
    EXPECT_EQ(off.changes, (ChangeSet{{0}, false})) << "the button left is repainted";
    EXPECT_EQ(state->pointer_moved({5, 5}).view, Outcome::View::none) << "same position";
}

TEST_F(MenuInput, ClickRunsWhatIsUnderThePointer) {
    open("menu2p", "12");
    press("R");  // the keyboard's choice does not matter to a click
    state->button_down({300, 220});
    state->button_down({11, 150});
    state->button_down({274, 220});
    EXPECT_EQ(launcher.lines, (std::vector<std::string>{"undo2", "run1.exe", "run2.exe"}));
    EXPECT_EQ(state->button_down({300, 190}).view, Outcome::View::none);
    EXPECT_EQ(launcher.lines.size(), 3u);
    EXPECT_EQ(state->button_down({230, 260}).view, Outcome::View::close);
}

TEST_F(MenuInput, EmptyFirstPageKeyFailsTheWindow) {
    state = std::make_unique<MenuState>(profile, registry, launcher, locale, Metrics{});
    Outcome out = state->start();
    EXPECT_EQ(out.view, Outcome::View::close);
    EXPECT_EQ(out.message, kMessageWindowFailed);

    locale.language = kLanguageJapanese;
    profile.set("topmenu.en", "menu", "menu0en");
    profile.set("topmenu.jp", "menu", "menu1jp");
    state = std::make_unique<MenuState>(profile, registry, launcher, locale, Metrics{});
    state->start();
    EXPECT_EQ(state->page().name, "menu1jp");
}

TEST_F(MenuInput, HistoryHoldsSixteenPages) {
    // Page pK's item opens page p(K+1).
    profile.set("topmenu.en", "menu", "menu0p1");
    for (int k = 1; k <= 20; ++k)
        profile.set("menu0p" + std::to_string(k), "item1", "Next,menu0p" + std::to_string(k + 1));
    state = std::make_unique<MenuState>(profile, registry, launcher, locale, Metrics{});
    state->start();
    for (int k = 2; k <= 16; ++k) {
        ASSERT_EQ(press("RE").view, Outcome::View::page);
        EXPECT_EQ(state->selection(), Selection{}) << "a page load clears the selection";
    }
    EXPECT_EQ(state->depth(), 16);
    EXPECT_EQ(press("RE").view, Outcome::View::none) << "a seventeenth page";
    EXPECT_EQ(state->page().name, "menu0p16");
    EXPECT_EQ(state->depth(), 16);
    for (int k = 15; k >= 1; --k) {
        ASSERT_EQ(press("X").view, Outcome::View::page);
        EXPECT_EQ(state->page().name, "menu0p" + std::to_string(k));
    }
    EXPECT_EQ(state->depth(), 1);
    EXPECT_EQ(press("X").view, Outcome::View::close);
    EXPECT_TRUE(launcher.lines.empty());
}

TEST_F(MenuInput, PageCommandsAreNeverStarted) {
    open("menu0p", "1");
    profile.set("menu0p", "item1", "Tools,menutools");
    state->start();
    EXPECT_EQ(press("RE").view, Outcome::View::page);
    EXPECT_TRUE(launcher.lines.empty());
    EXPECT_EQ(state->page().name, "menutools");
    EXPECT_EQ(state->page().layout, 0);
    EXPECT_TRUE(state->page().items.empty()) << "a missing section shows its fixed parts";
    EXPECT_EQ(state->depth(), 2);
}

TEST_F(MenuInput, MovedWindowMovesTheCentre) {
    open("menu0p", "1");
    state->set_centre({512, 384});
    state->window_moved({100, 100, 465, 505});
    EXPECT_EQ(state->centre(), (Point{282, 302}));
    state->window_moved({-32000, -32000, -31840, -31970});
    EXPECT_EQ(state->centre(), (Point{282, 302})) << "a minimised window is not remembered";
}

}  // namespace
}  // namespace menu

// Reading pages of "menu.ini": item splitting, where the item keys stop, layouts, colours.
#include "menu_core/menu_page.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "menu_fakes.h"

namespace menu {
namespace {

TEST(MenuPage, SplitsItemsAtCommas) {
    struct Case {
        const char* value;
        const char* label;
        const char* command;
        const char* second;
    } cases[] = {
        {"Setup,setup.exe", "Setup", "setup.exe", ""},
        {"A,B,C,D", "A", "B", "C"},
        {"Label only", "Label only", "", ""},
        {"A,,menu2x", "A", "", "menu2x"},
        {" A , %s\\x.exe /S ,", " A ", " %s\\x.exe /S ", ""},
    };
    for (const Case& c : cases) {
        Item item = split_item(c.value);
        EXPECT_EQ(item.label, c.label) << c.value;
        EXPECT_EQ(item.command, c.command) << c.value;
        EXPECT_EQ(item.second, c.second) << c.value;
    }
}

TEST(MenuPage, LayoutComesFromTheSectionName) {
    struct Case {
        const char* section;
        int layout;
    } cases[] = {{"menu0main", 0}, {"menu1", 1}, {"menu2tools", 2}, {"menutools", 0},
                 {"menu3", 0},     {"menu", 0},  {"Menu1", 0},      {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(layout_of(c.section), c.layout) << c.section;
}

TEST(MenuPage, ItemsStopAtTheFirstMissingOrEmptyKey) {
    struct Case {
        const char* name;
        int keys;         // item1..itemN are set
        int hole;         // this one is missing (0: none)
        bool hole_empty;  // present but empty instead of missing
        std::size_t items;
    } cases[] = {
        {"third missing", 5, 3, false, 2},
        {"third empty", 5, 3, true, 2},
        {"first missing", 4, 1, false, 0},
        {"seventeen keys", 17, 0, false, 16},
    };
    for (const Case& c : cases) {
        test::FakeProfile profile;
        for (int i = 1; i <= c.keys; ++i)
            if (i != c.hole || c.hole_empty)
                profile.set("menu1p", "item" + std::to_string(i),
                            i == c.hole ? "" : "L" + std::to_string(i) + ",x.exe");
        Page page = read_page(profile, "menu1p");
        EXPECT_EQ(page.items.size(), c.items) << c.name;
        const std::string after = "menu1p/item" + std::to_string(c.items + 2);
        EXPECT_EQ(std::count(profile.read_keys.begin(), profile.read_keys.end(), after), 0)
            << c.name << ": " << after << " was read";
    }
}

TEST(MenuPage, ReadsTextsAndColours) {
    test::FakeProfile profile;
    profile.set("menu2p", "title", "Title");
    profile.set("menu2p", "memo", "Note");
    profile.set("menu2p", "memotext1", "one");
    profile.set("menu2p", "memotext2", "two");
    profile.set("information", "copyright", "(c)");
    profile.numbers[{"color", "select"}] = 0x0000ff;
    Page page = read_page(profile, "menu2p");
    EXPECT_EQ(page.title, "Title");
    EXPECT_EQ(page.memo, "Note");
    EXPECT_EQ(page.memotext2, "two");
    EXPECT_EQ(page.copyright, "(c)");
    EXPECT_TRUE(page.memo_shown());
    EXPECT_EQ(page.colours.select, 0x0000ffu);
    EXPECT_EQ(page.colours.back, 16777215u);
    EXPECT_EQ(page.colours.memotext, 16777215u);

    // A layout 0 page shows no note whatever its keys say.
    profile.set("menu0p", "memo", "Note");
    EXPECT_FALSE(read_page(profile, "menu0p").memo_shown());
}

}  // namespace
}  // namespace menu

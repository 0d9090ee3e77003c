// One page of "menu.ini": its layout, title, items, note and colours.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "menu_core/menu_system.h"

namespace menu {

inline constexpr int kMaxItems = 16;

struct Item {
    std::string label;
    std::string command;
    std::string second;
    bool has_second() const { return !second.empty(); }
};

// Colour references (0x00BBGGRR).
struct Colours {
    std::uint32_t back, title, item, item2, itemtext, memo, memotext, copyright, select;
};

struct Page {
    std::string name;
    int layout = 0;
    std::string title;
    std::vector<Item> items;
    std::string memo, memotext1, memotext2;
    std::string copyright;
    Colours colours{};
    // Layouts 1 and 2 show a note when "memo" is set.
    bool memo_shown() const { return layout != 0 && !memo.empty(); }
};

// "menu0", "menu1" and "menu2" at the start of the name choose the layout; any other 0.
int layout_of(std::string_view section);
// Label, command and second command, split at commas; further fields are dropped.
Item split_item(std::string_view value);
// The section naming the first page: "topmenu.jp" on Japanese systems.
std::string_view top_section(bool japanese);
Page read_page(ProfileSource& profile, std::string_view section);

}  // namespace menu

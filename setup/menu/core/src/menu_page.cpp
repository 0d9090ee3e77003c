// Reading a page section of "menu.ini".
#include "menu_core/menu_page.h"

#include <string>

namespace menu {

int layout_of(std::string_view section) {
    std::string_view head = section.substr(0, 5);
    if (head == "menu1") return 1;
    if (head == "menu2") return 2;
    return 0;
}

Item split_item(std::string_view value) {
    Item item;
    std::string* fields[] = {&item.label, &item.command, &item.second};
    for (std::string* field : fields) {
        std::size_t comma = value.find(',');
        *field = std::string(value.substr(0, comma));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return item;
}

std::string_view top_section(bool japanese) {
    return japanese ? "topmenu.jp" : "topmenu.en";
}

Page read_page(ProfileSource& profile, std::string_view section) {
    constexpr unsigned kWhite = 16777215;
    Page page;
    page.name = std::string(section);
    page.layout = layout_of(section);
    page.title = profile.text(section, "title");
    for (int i = 1; i <= kMaxItems; ++i) {
        std::string value = profile.text(section, "item" + std::to_string(i));
        if (value.empty()) break;
        page.items.push_back(split_item(value));
    }
    if (page.layout != 0) {
        page.memo = profile.text(section, "memo");
        page.memotext1 = profile.text(section, "memotext1");
        page.memotext2 = profile.text(section, "memotext2");
    }
    auto colour = [&](const char* key) { return profile.number("color", key, kWhite); };
    page.colours = {colour("back"),     colour("title"),     colour("item"),
                    colour("item2"),    colour("itemtext"),  colour("memo"),
                    colour("memotext"), colour("copyright"), colour("select")};
    page.copyright = profile.text("information", "copyright");
    return page;
}

}  // namespace menu

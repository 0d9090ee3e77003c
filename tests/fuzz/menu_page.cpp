// The setup menu's "menu.ini" as an installation medium's author may write it: a page
// section's values from the input (NUL-separated: the section name, then item values, the
// memo, the launch path), then keys and pointer positions from the rest. Reading stops at
// sixteen items, every selection names an existing button, and no process is started
// with a line longer than 255 characters or with a page command.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "menu_core/menu_state.h"

namespace {

struct Profile : menu::ProfileSource {
    std::map<std::string, std::string> values;  // "section/key"
    std::string text(std::string_view section, std::string_view key) override {
        auto it = values.find(std::string(section) + "/" + std::string(key));
        return it == values.end() ? "" : it->second.substr(0, menu::kTextMax);
    }
    unsigned number(std::string_view, std::string_view, unsigned fallback) override {
        return fallback;
    }
};

struct Registry : menu::Registry {
    std::string path;
    bool key_exists(std::string_view) override { return true; }
    std::optional<std::string> text(std::string_view, std::string_view) override {
        return path.substr(0, menu::kTextMax);
    }
};

struct Launcher : menu::Launcher {
    bool start(const std::string& line) override {
        if (line.size() > menu::kTextMax || menu::is_page_command(line)) std::abort();
        return line.size() % 2 == 0;
    }
};

struct Locale : menu::LocaleInfo {
    unsigned language = 0;
    unsigned primary_language() override { return language; }
    std::string country_in_english() override { return "Japan"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> texts;
    size_t pos = 0;
    while (texts.size() < 20) {
        std::string t;
        while (pos < size && data[pos] != '\0') t.push_back(static_cast<char>(data[pos++]));
        if (pos < size) ++pos;
        texts.push_back(t);
    }
    Profile profile;
    Registry registry;
    Launcher launcher;
    Locale locale;
    locale.language = !texts[0].empty() && texts[0][0] == 'J' ? menu::kLanguageJapanese : 0;
    const std::string section = texts[0];
    profile.values[std::string(menu::top_section(locale.language == menu::kLanguageJapanese)) +
                   "/menu"] = section;
    for (int i = 1; i <= 17; ++i) profile.values[section + "/item" + std::to_string(i)] = texts[i];
    profile.values[section + "/memo"] = texts[18];
    registry.path = texts[19];

    menu::MenuState state(profile, registry, launcher, locale, menu::Metrics{});
    // A closed window takes no more input.
    if (state.start().view == menu::Outcome::View::close) return 0;
    for (; pos + 2 < size; pos += 3) {
        const uint8_t op = data[pos];
        const menu::Point at{data[pos + 1] * 3, data[pos + 2] * 3};
        menu::Outcome out = op < 100   ? state.key(static_cast<menu::Key>(op % 7))
                            : op < 200 ? state.pointer_moved(at)
                                       : state.button_down(at);
        if (out.view == menu::Outcome::View::close) break;
        const auto& items = state.page().items;
        if (items.size() > menu::kMaxItems || state.depth() < 1 ||
            state.depth() > menu::kMaxHistory)
            std::abort();
        if (state.geometry().items.size() != items.size()) std::abort();
        const menu::Selection& s = state.selection();
        if (s.kind == menu::Selection::Kind::button &&
            (s.item < 0 || s.item >= static_cast<int>(items.size()) ||
             (s.button == 1 && !items[s.item].has_second())))
            std::abort();
    }
    return 0;
}

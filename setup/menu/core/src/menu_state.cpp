// Selection, keys, pointer, page history and command handling of the menu window.
#include "menu_core/menu_state.h"

namespace menu {

ChangeSet changes_between(const Selection& now, const Selection& before) {
    ChangeSet set;
    for (const Selection* s : {&before, &now}) {
        if (s->kind == Selection::Kind::exit) set.exit = true;
        if (s->kind == Selection::Kind::button &&
            (set.items.empty() || set.items.front() != s->item))
            set.items.push_back(s->item);
    }
    return set;
}

MenuState::MenuState(ProfileSource& profile, Registry& registry, Launcher& launcher,
                     LocaleInfo& locale, const Metrics& metrics)
    : profile_(profile), launch_(registry, launcher, locale), metrics_(metrics) {
    japanese_ = locale.primary_language() == kLanguageJapanese;
}

void MenuState::load(const std::string& section) {
    page_ = read_page(profile_, section);
    geometry_ = page_geometry(page_, metrics_, japanese_);
    selection_ = previous_ = {};
    column_ = Column::first;
}

Outcome MenuState::start() {
    std::string first = profile_.text(top_section(japanese_), "menu");
    if (first.empty()) return {Outcome::View::close, kMessageWindowFailed, {}};
    load(first);
    history_.assign(1, first);
    return {Outcome::View::page, 0, {}};
}

Outcome MenuState::go_back() {
    if (history_.size() <= 1) return {Outcome::View::close, 0, {}};
    history_.pop_back();
    load(history_.back());
    return {Outcome::View::page, 0, {}};
}

Outcome MenuState::carry_out(const std::string& command) {
    if (is_page_command(command)) {
        if (history_.size() >= kMaxHistory) return {};
        // The item table is replaced by the load: keep the name first.
        std::string section = command;
        load(section);
        history_.push_back(section);
        return {Outcome::View::page, 0, {}};
    }
    LaunchResult result = launch_.launch_command(command);
    return {Outcome::View::none, result.message, {}};
}

Selection MenuState::on_row(int item) const {
    return Selection::of_button(item, has_two(item) && column_ == Column::second ? 1 : 0);
}

Outcome MenuState::arrow(Key key) {
    const int count = static_cast<int>(page_.items.size());
    using Kind = Selection::Kind;
    // Element order: each item's first button, its second when it has two, then Exit.
    std::vector<Selection> order;
    for (int i = 0; i < count; ++i) {
        order.push_back(Selection::of_button(i, 0));
        if (has_two(i)) order.push_back(Selection::of_button(i, 1));
    }
    order.push_back(Selection::of_exit());
    const int n = static_cast<int>(order.size());
    int at = -1;
    for (int i = 0; i < n; ++i)
        if (order[i] == selection_) at = i;

    Selection next;
    switch (key) {
        case Key::right:
            next = order[at < 0 ? 0 : (at + 1) % n];
            break;
        case Key::left:
            next = order[at < 0 ? n - 1 : (at + n - 1) % n];
            break;
        case Key::down:
            if (count == 0 || (selection_.kind == Kind::button && selection_.item == count - 1))
                next = Selection::of_exit();
            else if (selection_.kind == Kind::button)
                next = on_row(selection_.item + 1);
            else
                next = on_row(0);
            break;
        case Key::up:
            if (count == 0 || selection_.kind == Kind::none ||
                (selection_.kind == Kind::button && selection_.item == 0))
                next = Selection::of_exit();
            else if (selection_.kind == Kind::button)
                next = on_row(selection_.item - 1);
            else
                next = on_row(count - 1);
            break;
        default:
            return {};
    }
    if ((key == Key::right || key == Key::left) && next.kind == Kind::button)
        column_ = next.button == 1 ? Column::second : Column::first;
    selection_ = next;
    Outcome out{Outcome::View::changes, 0, changes_between(selection_, previous_)};
    previous_ = selection_;
    return out;
}

Outcome MenuState::key(Key key) {
    switch (key) {
        case Key::enter:
            if (selection_.kind == Selection::Kind::exit) return go_back();
            if (selection_.kind == Selection::Kind::button) {
                const Item& item = page_.items[selection_.item];
                return carry_out(selection_.button == 0 ? item.command : item.second);
            }
            return {};
        case Key::escape:
            return go_back();
        case Key::other:
            return {};
        default:
            return arrow(key);
    }
}

Outcome MenuState::pointer_moved(Point at) {
    if (pointer_seen_ && at == last_pointer_) return {};
    // Where a first and a second button's areas share their edge column, the first button
    // takes the pointer, as it takes the click.
    Selection now;
    for (std::size_t i = 0; i < geometry_.items.size() && now.kind == Selection::Kind::none; ++i) {
        const ItemGeometry& g = geometry_.items[i];
        if (g.area.contains(at)) {
            now = Selection::of_button(static_cast<int>(i), 0);
            column_ = Column::first;
        } else if (g.second_area && g.second_area->contains(at)) {
            now = Selection::of_button(static_cast<int>(i), 1);
            column_ = Column::second;
        }
    }
    if (now.kind == Selection::Kind::none && geometry_.exit.outer.contains(at))
        now = Selection::of_exit();
    selection_ = now;
    if (selection_ == previous_) return {};
    Outcome out{Outcome::View::changes, 0, changes_between(selection_, previous_)};
    last_pointer_ = at;
    pointer_seen_ = true;
    previous_ = selection_;
    return out;
}

Outcome MenuState::button_down(Point at) {
    const auto& items = geometry_.items;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].area.contains(at)) return carry_out(page_.items[i].command);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].second_area && items[i].second_area->contains(at))
            return carry_out(page_.items[i].second);
    if (geometry_.exit.outer.contains(at)) return go_back();
    return {};
}

void MenuState::window_moved(Box window_rect) {
    if (std::optional<Point> c = moved_centre(window_rect)) centre_ = *c;
}

}  // namespace menu

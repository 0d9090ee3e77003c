// The menu's state between messages: the page shown, the selection and its column memory,
// the page history and the remembered window centre. Each input returns what the window
// has to do; the Windows program draws and shows, this decides.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "menu_core/menu_geometry.h"
#include "menu_core/menu_launch.h"
#include "menu_core/menu_page.h"

namespace menu {

inline constexpr int kMaxHistory = 16;

enum class Key { enter, escape, left, right, up, down, other };
enum class Column { first, second };

// At most one element is selected: a button of an item or Exit.
struct Selection {
    enum class Kind { none, button, exit } kind = Kind::none;
    int item = 0;
    int button = 0;  // 0 first, 1 second
    bool operator==(const Selection&) const = default;
    static Selection of_button(int item, int button) { return {Kind::button, item, button}; }
    static Selection of_exit() { return {Kind::exit, 0, 0}; }
    bool selects(int i, int b) const { return kind == Kind::button && item == i && button == b; }
    bool selects_item(int i) const { return kind == Kind::button && item == i; }
};

// What the change painter redraws: items (either button) and Exit.
struct ChangeSet {
    std::vector<int> items;
    bool exit = false;
    bool empty() const { return items.empty() && !exit; }
    bool operator==(const ChangeSet&) const = default;
};

ChangeSet changes_between(const Selection& now, const Selection& before);

struct Outcome {
    enum class View { none, changes, page, close } view = View::none;
    int message = 0;    // a message box first, 0 for none
    ChangeSet changes;  // for View::changes
};

class MenuState {
  public:
    MenuState(ProfileSource& profile, Registry& registry, Launcher& launcher, LocaleInfo& locale,
              const Metrics& metrics);

    // Window creation: the first page, or message 103 and close.
    Outcome start();
    Outcome key(Key key);
    Outcome pointer_moved(Point at);
    Outcome button_down(Point at);
    void window_moved(Box window_rect);

    bool japanese() const { return japanese_; }
    const Page& page() const { return page_; }
    const PageGeometry& geometry() const { return geometry_; }
    const Metrics& metrics() const { return metrics_; }
    const Selection& selection() const { return selection_; }
    Column column() const { return column_; }
    int depth() const { return static_cast<int>(history_.size()); }
    const std::string& history_entry(int i) const { return history_[i]; }
    Point centre() const { return centre_; }
    void set_centre(Point centre) { centre_ = centre; }

  private:
    void load(const std::string& section);
    Outcome carry_out(const std::string& command);
    Outcome go_back();
    Outcome arrow(Key key);
    bool has_two(int item) const { return page_.items[item].has_second(); }
    Selection on_row(int item) const;

    ProfileSource& profile_;
    LaunchContext launch_;
    Metrics metrics_;
    bool japanese_ = false;
    Page page_;
    PageGeometry geometry_;
    Selection selection_, previous_;
    Column column_ = Column::first;
    Point last_pointer_{-1, -1};
    bool pointer_seen_ = false;
    std::vector<std::string> history_;
    Point centre_;
};

}  // namespace menu

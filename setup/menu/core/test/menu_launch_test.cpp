// Command lines handed to process creation, and the messages of refused ones.
#include "menu_core/menu_launch.h"

#include <gtest/gtest.h>

#include "menu_fakes.h"

namespace menu {
namespace {

TEST(MenuLaunch, CommandLines) {
    const std::string path = "C:\\Program Files\\T";
    struct Case {
        const char* name;
        std::string command;
        const char* country;
        bool server_key, japan_key;
        std::optional<std::string> path_value;
        bool starts;
        int code, message;
        std::string line;  // when something was started
    } cases[] = {
        {"as written", "setup.exe /q \"a b\"", "United States", false, false, std::nullopt, true, 0,
         0, "setup.exe /q \"a b\""},
        {"completed, program quoted", "%s\\bin\\fake.exe /S", "United States", true, false, path,
         true, 0, 0, "\"C:\\Program Files\\T\\bin\\fake.exe\" /S"},
        {"completed, no arguments", "%s\\bin\\fake.exe", "Germany", true, false, path, true, 0, 0,
         "\"C:\\Program Files\\T\\bin\\fake.exe\""},
        {"completed, rest after a tab kept", "%s\\x.exe\t/a  /b", "United States", true, false,
         path, true, 0, 0, "\"C:\\Program Files\\T\\x.exe\"\t/a  /b"},
        {"japan takes its own key", "%s\\s.exe", "Japan", false, true, path, true, 0, 0,
         "\"C:\\Program Files\\T\\s.exe\""},
        {"no server key", "%s\\s.exe", "United States", false, true, path, false, -2, 105, ""},
        {"japan without its key", "%s\\s.exe", "Japan", true, false, path, false, -2, 105, ""},
        {"no path value", "%s\\s.exe", "United States", true, false, std::nullopt, false, -2, 105,
         ""},
        {"path with a quote", "%s\\s.exe", "United States", true, false, std::string("C:\\a\" b"),
         false, -2, 105, ""},
        {"256 characters completed", "%s\\" + std::string(235, 'x'), "United States", true, false,
         path, false, -1, 104, ""},
        {"255 characters completed", "%s\\" + std::string(234, 'x'), "United States", true, false,
         path, true, 0, 0, "\"" + path + "\\" + std::string(234, 'x') + "\""},
    };
    for (const Case& c : cases) {
        test::FakeRegistry registry;
        test::FakeLauncher launcher;
        test::FakeLocale locale;
        locale.country = c.country;
        if (c.server_key) registry.keys.insert(std::string(kServerKey));
        if (c.japan_key) registry.keys.insert(std::string(kServerKeyJapan));
        if (c.path_value) registry.values[{std::string(kPathKey), "PathName"}] = *c.path_value;
        LaunchResult r = LaunchContext(registry, launcher, locale).launch_command(c.command);
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        ASSERT_EQ(launcher.lines.size(), c.starts ? 1u : 0u) << c.name;
        if (c.starts) {
            EXPECT_EQ(launcher.lines[0], c.line) << c.name;
        }
    }
}

TEST(MenuLaunch, JapanAsksForItsServerKey) {
    test::FakeRegistry registry;
    test::FakeLauncher launcher;
    test::FakeLocale locale;
    locale.country = "Japan";
    LaunchContext(registry, launcher, locale).launch_command("%s\\s.exe");
    EXPECT_EQ(registry.asked, (std::vector<std::string>{"SOFTWARE\\VEK\\KESTRAVION Server"}));
    locale.country = "japan";
    registry.asked.clear();
    LaunchContext(registry, launcher, locale).launch_command("%s\\s.exe");
    EXPECT_EQ(registry.asked, (std::vector<std::string>{"SOFTWARE\\VEK\\VEK Brightvale Server"}));
}

TEST(MenuLaunch, FailedStartAndPageCommands) {
    test::FakeRegistry registry;
    test::FakeLauncher launcher;
    test::FakeLocale locale;
    launcher.succeeds = false;
    LaunchResult r = LaunchContext(registry, launcher, locale).launch_command("x.exe");
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.message, 104);
    EXPECT_TRUE(is_page_command("menu"));
    EXPECT_TRUE(is_page_command("menuX"));
    EXPECT_FALSE(is_page_command("men"));
    EXPECT_FALSE(is_page_command("Menu1"));
    EXPECT_FALSE(is_page_command(" menu1"));
}

}  // namespace
}  // namespace menu

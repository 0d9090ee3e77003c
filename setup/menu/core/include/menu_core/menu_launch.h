// Carrying out a command that is not a page: "%s" completion and process start.
#pragma once

#include <string>
#include <string_view>

#include "menu_core/menu_system.h"

namespace menu {

inline constexpr int kMessageCaption = 101;
inline constexpr int kMessageRunning = 102;
inline constexpr int kMessageWindowFailed = 103;
inline constexpr int kMessageUnsupported = 104;
inline constexpr int kMessageNotInstalled = 105;

// Commands beginning with "menu" name a page section.
bool is_page_command(std::string_view command);

struct LaunchResult {
    int code = 0;     // 0 started, -1 not started, -2 completion failed
    int message = 0;  // message to show, 0 for none
};

class LaunchContext {
  public:
    LaunchContext(Registry& registry, Launcher& launcher, LocaleInfo& locale)
        : registry_(registry), launcher_(launcher), locale_(locale) {}
    bool server_installed();
    // 0 with the path, -1 when the key or the value is missing.
    int read_launch_path(std::string& path);
    LaunchResult launch_command(std::string_view command);

  private:
    Registry& registry_;
    Launcher& launcher_;
    LocaleInfo& locale_;
};

inline constexpr std::string_view kServerKeyJapan = "SOFTWARE\\VEK\\KESTRAVION Server";
inline constexpr std::string_view kServerKey = "SOFTWARE\\VEK\\VEK Brightvale Server";
inline constexpr std::string_view kPathKey = "SOFTWARE\\VEK\\TORVIN";
inline constexpr std::string_view kPathValue = "PathName";

// The completed line of a "%s" command: the program part (path and the command up to its
// first blank) in double quotes, since the system would otherwise cut the program name at
// the first blank inside the path.
std::string complete_command(std::string_view path, std::string_view command);

}  // namespace menu

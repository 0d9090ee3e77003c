// The menu core's system interfaces over kernel32 and advapi32. Profile and registry calls
// are the ANSI ones: "menu.ini" and the registry's path value keep the system code page.
#pragma once

#include <windows.h>

#include <string>

#include "menu_core/menu_system.h"

namespace menu::win {

class WinProfile : public ProfileSource {
  public:
    explicit WinProfile(std::string path) : path_(std::move(path)) {}
    std::string text(std::string_view section, std::string_view key) override;
    unsigned number(std::string_view section, std::string_view key, unsigned fallback) override;

  private:
    std::string path_;
};

class WinRegistry : public Registry {
  public:
    bool key_exists(std::string_view key) override;
    std::optional<std::string> text(std::string_view key, std::string_view value) override;
};

class WinLauncher : public Launcher {
  public:
    bool start(const std::string& command_line) override;
};

class WinLocale : public LocaleInfo {
  public:
    unsigned primary_language() override;
    std::string country_in_english() override;
};

// "menu.ini" in the directory of the program's own executable.
std::string profile_path();

}  // namespace menu::win

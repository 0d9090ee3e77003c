// The four ways the setup menu's core reaches the system. The Windows program implements
// them over kernel32, user32 and advapi32; the unit tests over tables of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace menu {

// Text values are read into 256-byte buffers: at most 255 characters come back.
inline constexpr std::size_t kTextMax = 255;

class ProfileSource {
  public:
    virtual ~ProfileSource() = default;
    // The value of `key` in `section` of "menu.ini", "" when either is missing.
    virtual std::string text(std::string_view section, std::string_view key) = 0;
    virtual unsigned number(std::string_view section, std::string_view key, unsigned fallback) = 0;
};

// Keys below the local machine's root key.
class Registry {
  public:
    virtual ~Registry() = default;
    virtual bool key_exists(std::string_view key) = 0;
    // A string value of at most 255 characters; nothing when the key, the value or a string
    // of that size is missing.
    virtual std::optional<std::string> text(std::string_view key, std::string_view value) = 0;
};

class Launcher {
  public:
    virtual ~Launcher() = default;
    // Starts a process from the command line alone; true when it started.
    virtual bool start(const std::string& command_line) = 0;
};

class LocaleInfo {
  public:
    virtual ~LocaleInfo() = default;
    // Of the system's default locale.
    virtual unsigned primary_language() = 0;
    virtual std::string country_in_english() = 0;
};

inline constexpr unsigned kLanguageJapanese = 0x11;

}  // namespace menu

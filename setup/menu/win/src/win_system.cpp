// System calls behind the menu core's interfaces.
#include "win_system.h"

#include <vector>

namespace menu::win {

// A missing section or key and an entry with an empty value both come back as "", so callers
// cannot tell them apart. A value longer than kTextMax characters is cut to that length, since the
// call keeps the last byte for the terminator.
std::string WinProfile::text(std::string_view section, std::string_view key) {
    char buffer[kTextMax + 1] = "";
    GetPrivateProfileStringA(std::string(section).c_str(), std::string(key).c_str(), "", buffer,
                             sizeof buffer, path_.c_str());
    return buffer;
}

unsigned WinProfile::number(std::string_view section, std::string_view key, unsigned fallback) {
    // The fallback stands in only for a missing entry; one holding text such as "abc" gives 0
    // instead.
    return GetPrivateProfileIntA(std::string(section).c_str(), std::string(key).c_str(),
                                 static_cast<INT>(fallback), path_.c_str());
}

bool WinRegistry::key_exists(std::string_view key) {
    HKEY handle;
    // False covers every failed open, a refusal of the requested rights as well as an absent key.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, std::string(key).c_str(), 0, KEY_ALL_ACCESS, &handle) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

std::optional<std::string> WinRegistry::text(std::string_view key, std::string_view value) {
    HKEY handle;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, std::string(key).c_str(), 0, KEY_ALL_ACCESS, &handle) !=
        ERROR_SUCCESS)
        return std::nullopt;
    char buffer[kTextMax + 1];
    // Goes in as the buffer's capacity and comes back as the number of bytes stored, which bounds
    // the view below.
    DWORD size = sizeof buffer;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(handle, std::string(value).c_str(), nullptr, &type,
                               reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(handle);
    // A longer value does not fit (ERROR_MORE_DATA) and one of another type is no path.
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    // A stored string need not end in a terminator.
    std::string_view bytes(buffer, size);
    return std::string(bytes.substr(0, bytes.find('\0')));
}

bool WinLauncher::start(const std::string& command_line) {
    // The system may write into the line it parses.
    std::vector<char> line(command_line.begin(), command_line.end());
    line.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &process))
        return false;
    // Closing both handles leaves the new process running; true means it was started, not that it
    // has finished.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

unsigned WinLocale::primary_language() {
    // Sublanguages fall away: 0x0407 and 0x0C07 both give 0x07.
    return PRIMARYLANGID(LANGIDFROMLCID(GetSystemDefaultLCID()));
}

std::string WinLocale::country_in_english() {
    char buffer[kTextMax + 1] = "";
    GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGCOUNTRY, buffer, sizeof buffer);
    return buffer;
}

std::string profile_path() {
    char buffer[MAX_PATH] = "";
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    std::string path(buffer, n);
    // "D:\setup\menu.exe" gives "D:\setup\menu.ini". With no backslash, as when the call fails and
    // n is 0, npos + 1 wraps to 0 and the bare "menu.ini" is left.
    return path.substr(0, path.rfind('\\') + 1) + "menu.ini";
}

}  // namespace menu::win

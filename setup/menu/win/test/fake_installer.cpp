// Stands in for an installer the menu starts: writes the command line it was given into
// "<its own path>.marker", so that a copy placed elsewhere leaves a marker of its own.
#include <windows.h>

#include <cstring>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    char path[MAX_PATH + 8] = "";
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    std::strcat(path, ".marker");
    const char* line = GetCommandLineA();
    // Written to a temporary name and renamed, so that a test never reads half a marker.
    char partial[MAX_PATH + 16];
    std::strcpy(partial, path);
    std::strcat(partial, ".part");
    HANDLE file = CreateFileA(partial, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    BOOL ok = WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    CloseHandle(file);
    if (!ok || !MoveFileExA(partial, path, MOVEFILE_REPLACE_EXISTING)) return 1;
    return 0;
}

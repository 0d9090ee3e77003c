// The setup menu program: one instance per system (a named mutex), one window whose
// procedure hands every input to the menu core and carries out what it answers.
#include <windows.h>
#include <windowsx.h>

#include <memory>
#include <string>

#include "menu_core/menu_state.h"
#include "menu_paint.h"
#include "menu_resources.h"
#include "win_system.h"

namespace {

using namespace menu;

constexpr const char* kClassName = "kestravion setup menu";
constexpr const char* kMutexName = "Global\\VekTorvinSetupMenu";

struct Program {
    HINSTANCE instance = nullptr;
    char caption[256] = "";
    win::Pictures pictures;
    std::unique_ptr<win::WinProfile> profile;
    win::WinRegistry registry;
    win::WinLauncher launcher;
    win::WinLocale locale;
    std::unique_ptr<MenuState> state;
    std::unique_ptr<win::Painter> painter;
};

Program program;

void show_message(int id) {
    char text[256] = "";
    LoadStringA(program.instance, static_cast<UINT>(id), text, sizeof text);
    MessageBoxA(nullptr, text, program.caption, MB_OK | MB_ICONERROR);
}

void carry_out(HWND window, const Outcome& outcome) {
    if (outcome.message) show_message(outcome.message);
    switch (outcome.view) {
        case Outcome::View::page:
            program.painter->load_page(window, *program.state);
            break;
        case Outcome::View::changes:
            program.painter->paint_changes(window, *program.state, outcome.changes);
            break;
        case Outcome::View::close:
            DestroyWindow(window);
            break;
        case Outcome::View::none:
            break;
    }
}

Key key_of(WPARAM vk) {
    switch (vk) {
        case VK_RETURN:
            return Key::enter;
        case VK_ESCAPE:
            return Key::escape;
        case VK_LEFT:
            return Key::left;
        case VK_RIGHT:
            return Key::right;
        case VK_UP:
            return Key::up;
        case VK_DOWN:
            return Key::down;
        default:
            return Key::other;
    }
}

LRESULT CALLBACK menu_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    MenuState* state = program.state.get();
    switch (message) {
        case WM_CREATE: {
            RECT work;
            SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
            state->set_centre({work.right / 2, work.bottom / 2});
            Outcome outcome = state->start();
            if (outcome.view == Outcome::View::close) {
                show_message(outcome.message);
                // Closed once created: a failed creation would show its own message.
                PostMessageA(window, WM_CLOSE, 0, 0);
                return 0;
            }
            carry_out(window, outcome);
            return 0;
        }
        case WM_PAINT:
            program.painter->paint(window, *state);
            return 0;
        case WM_MOVE: {
            RECT r;
            GetWindowRect(window, &r);
            state->window_moved({r.left, r.top, r.right, r.bottom});
            return 0;
        }
        case WM_KEYDOWN:
            carry_out(window, state->key(key_of(wparam)));
            return 0;
        case WM_MOUSEMOVE:
            carry_out(window, state->pointer_moved({GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}));
            return 0;
        case WM_LBUTTONDOWN:
            carry_out(window, state->button_down({GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}));
            return 0;
        case WM_DESTROY:
            program.painter->release();
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcA(window, message, wparam, lparam);
    }
}

bool register_menu_class() {
    WNDCLASSA wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = menu_window_proc;
    wc.hInstance = program.instance;
    wc.hIcon = LoadIconA(program.instance, MAKEINTRESOURCEA(MENU_ICON));
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = kClassName;
    return RegisterClassA(&wc) != 0;
}

HWND create_menu_window(int show) {
    HWND window = CreateWindowA(kClassName, program.caption,
                                WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                                nullptr, program.instance, nullptr);
    if (!window) return nullptr;
    ShowWindow(window, show);
    UpdateWindow(window);
    return window;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    program.instance = instance;
    LoadStringA(instance, kMessageCaption, program.caption, sizeof program.caption);

    HANDLE mutex = CreateMutexA(nullptr, FALSE, kMutexName);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        show_message(kMessageRunning);
        CloseHandle(mutex);
        return 0;
    }

    program.pictures.load(instance);
    Metrics metrics;
    metrics.marker_width = win::picture_width(program.pictures.marker);
    metrics.marker_height = win::picture_height(program.pictures.marker);
    metrics.footer_height = win::picture_height(program.pictures.footer);
    metrics.header0_height = win::picture_height(program.pictures.header_small);
    metrics.header12_height = win::picture_height(program.pictures.header_wide);
    metrics.caption_height = GetSystemMetrics(SM_CYCAPTION);
    program.profile = std::make_unique<win::WinProfile>(win::profile_path());
    program.state = std::make_unique<MenuState>(*program.profile, program.registry,
                                                program.launcher, program.locale, metrics);
    program.painter = std::make_unique<win::Painter>(program.pictures);

    if (!register_menu_class() || !create_menu_window(show)) {
        show_message(kMessageWindowFailed);
        if (mutex) CloseHandle(mutex);
        return 0;
    }
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    if (mutex) CloseHandle(mutex);
    program.painter.reset();
    program.pictures.release();
    return static_cast<int>(msg.wParam);
}

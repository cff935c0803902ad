// Drives the program's windows from outside, as a user would, for the tests
// of the Windows build under Wine: finds windows by title and children by
// control id, reads and sets texts, clicks, picks list items, resizes, and
// reads a label's text colour from the screen's pixels.
//
//   gui_driver wait TITLE SECONDS           a window with TITLE is shown
//   gui_driver gone TITLE SECONDS           no window with TITLE is left
//   gui_driver count TITLE                  how many shown windows have TITLE
//   gui_driver children TITLE               client size, then one line per child
//   gui_driver text TITLE ID                a child's text
//   gui_driver wait-text TITLE ID TEXT SECONDS   (TEXT ending in * is a prefix)
//   gui_driver set TITLE ID TEXT            replaces an edit's text
//   gui_driver click TITLE ID               presses a push button (posted)
//   gui_driver selected TITLE ID            a drop-down list's selected item, or -1
//   gui_driver pick TITLE ID INDEX          selects an item of a drop-down list
//   gui_driver colour TITLE ID              red, green or default
//   gui_driver resize TITLE WIDTH HEIGHT    asks for a client size, prints the one it got
//   gui_driver rect TITLE                   the window's screen rectangle: X Y WIDTH HEIGHT
//   gui_driver enabled TITLE                yes when the window takes input, else no
//   gui_driver answers -                    whether the program's windows answer: answers,
//                                           hung (their thread is blocked) or none
//   gui_driver key TITLE ID KEY             posts a key (tab, enter, escape) to a child
//   gui_driver close TITLE                  the frame's close box
//
// Every call on a window of the program has a deadline, so a hung program
// fails the test instead of stopping it.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr UINT kTimeoutMs = 5000;

std::wstring widen(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

LRESULT sendTimed(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool* ok = nullptr) {
    DWORD_PTR result = 0;
    const LRESULT sent = SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kTimeoutMs, &result);
    if (ok) *ok = sent != 0;
    if (sent == 0) std::fprintf(stderr, "message 0x%x timed out\n", message);
    return static_cast<LRESULT>(result);
}

HWND findWindow(const std::wstring& title) {
    HWND window = FindWindowW(nullptr, title.c_str());
    return window && IsWindowVisible(window) ? window : nullptr;
}

HWND requireWindow(const std::wstring& title) {
    for (int i = 0; i < 100; ++i) {
        if (HWND window = findWindow(title)) return window;
        std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "no window \"%s\"\n", narrow(title).c_str());
    std::exit(1);
}

HWND requireChild(HWND window, int id) {
    HWND child = GetDlgItem(window, id);
    if (!child) {
        std::fprintf(stderr, "no child %d\n", id);
        std::exit(1);
    }
    return child;
}

std::string textOf(HWND window) {
    const LRESULT length = sendTimed(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT got = sendTimed(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(got));
    return narrow(text);
}

std::string classOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return narrow(name);
}

SIZE clientSize(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    return SIZE{client.right, client.bottom};
}

// What a child is, from its class and style: label, edit, password-edit,
// drop-down-list, combo, button.
std::string kindOf(HWND child) {
    const std::string name = classOf(child);
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    if (_stricmp(name.c_str(), "Static") == 0) return "label";
    if (_stricmp(name.c_str(), "Edit") == 0) return (style & ES_PASSWORD) ? "password-edit" : "edit";
    if (_stricmp(name.c_str(), "ComboBox") == 0) {
        return (style & 3) == CBS_DROPDOWNLIST ? "drop-down-list" : "combo";
    }
    if (_stricmp(name.c_str(), "Button") == 0) return "button";
    return name;
}

void printChildren(HWND window) {
    const SIZE client = clientSize(window);
    std::printf("client %ld %ld\n", client.cx, client.cy);
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT rect{};
        GetWindowRect(child, &rect);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
        std::string line = std::to_string(GetDlgCtrlID(child)) + " " + kindOf(child) + " " +
                           std::to_string(rect.left) + "," + std::to_string(rect.top) + "," +
                           std::to_string(rect.right - rect.left) + "," + std::to_string(rect.bottom - rect.top);
        if (kindOf(child) == "drop-down-list") {
            const LRESULT count = sendTimed(child, CB_GETCOUNT, 0, 0);
            line += " items";
            for (LRESULT i = 0; i < count; ++i) {
                wchar_t item[128] = {};
                sendTimed(child, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
                line += " " + narrow(item);
            }
        } else {
            line += " \"" + textOf(child) + "\"";
        }
        std::printf("%s\n", line.c_str());
    }
}

// The colour of a label's text, from the pixels on the screen: red or green
// when enough pixels are clearly that colour, default for dark text.
std::string colourOf(HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    int red = 0, green = 0, dark = 0;
    const auto* pixels = static_cast<const std::uint8_t*>(bits);
    for (int i = 0; i < width * height; ++i) {
        const int b = pixels[4 * i], g = pixels[4 * i + 1], r = pixels[4 * i + 2];
        if (r >= 160 && g <= 100 && b <= 100) ++red;
        else if (g >= 80 && g - r >= 40 && g - b >= 40) ++green;
        else if (r < 110 && g < 110 && b < 110) ++dark;
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    std::fprintf(stderr, "pixels: red %d green %d dark %d\n", red, green, dark);
    if (red > 5 && red > green) return "red";
    if (green > 5) return "green";
    if (dark > 5) return "default";
    return "none";
}

int usage() {
    std::fprintf(stderr, "usage: gui_driver COMMAND TITLE [ARGS...] (see the source)\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
    if (args.size() < 2) return usage();
    const std::string& command = args[0];
    const std::wstring title = widen(args[1].c_str());
    auto number = [&](std::size_t i) { return i < args.size() ? std::atoi(args[i].c_str()) : 0; };

    if (command == "wait" || command == "gone") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(number(2));
        const bool wantShown = command == "wait";
        for (;;) {
            if ((findWindow(title) != nullptr) == wantShown) return 0;
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(50ms);
        }
        std::fprintf(stderr, "window \"%s\" %s\n", args[1].c_str(), wantShown ? "did not appear" : "is still there");
        return 1;
    }

    if (command == "count") {
        struct Search {
            std::wstring title;
            int found = 0;
        } search{title};
        EnumWindows(
            [](HWND window, LPARAM context) -> BOOL {
                auto* search = reinterpret_cast<Search*>(context);
                wchar_t text[256] = {};
                // Another process's title is read without a message to it.
                if (IsWindowVisible(window) && GetWindowTextW(window, text, 256) > 0 && search->title == text) {
                    ++search->found;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        std::printf("%d\n", search.found);
        return 0;
    }

    if (command == "answers") {
        // Found by class: a hung window's title cannot be read through it.
        HWND window = FindWindowW(L"OrvoTunnelWindow", nullptr);
        if (!window) {
            std::printf("none\n");
            return 1;
        }
        DWORD_PTR ignored = 0;
        const bool answered = SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored) != 0;
        std::printf("%s\n", answered ? "answers" : "hung");
        return answered ? 0 : 1;
    }

    HWND window = requireWindow(title);
    if (command == "children") {
        printChildren(window);
    } else if (command == "text" && args.size() == 3) {
        std::printf("%s\n", textOf(requireChild(window, number(2))).c_str());
    } else if (command == "wait-text" && args.size() == 5) {
        HWND child = requireChild(window, number(2));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(number(4));
        std::string text;
        for (;;) {
            text = textOf(child);
            const std::string& want = args[3];
            if (text == want) return 0;
            if (!want.empty() && want.back() == '*' && text.starts_with(want.substr(0, want.size() - 1))) {
                std::printf("%s\n", text.c_str());
                return 0;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(50ms);
        }
        std::fprintf(stderr, "text is \"%s\", not \"%s\"\n", text.c_str(), args[3].c_str());
        std::printf("%s\n", text.c_str());
        return 1;
    } else if (command == "set" && args.size() == 4) {
        const std::wstring text = widen(args[3].c_str());
        bool ok = false;
        sendTimed(requireChild(window, number(2)), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), &ok);
        return ok ? 0 : 1;
    } else if (command == "click" && args.size() == 3) {
        // Posted: the handler may run a dialog's loop of its own.
        return PostMessageW(requireChild(window, number(2)), BM_CLICK, 0, 0) ? 0 : 1;
    } else if (command == "selected" && args.size() == 3) {
        std::printf("%d\n", static_cast<int>(sendTimed(requireChild(window, number(2)), CB_GETCURSEL, 0, 0)));
    } else if (command == "pick" && args.size() == 4) {
        HWND combo = requireChild(window, number(2));
        sendTimed(combo, CB_SETCURSEL, static_cast<WPARAM>(number(3)), 0);
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(number(2), CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    } else if (command == "colour" && args.size() == 3) {
        std::printf("%s\n", colourOf(requireChild(window, number(2))).c_str());
    } else if (command == "resize" && args.size() == 4) {
        RECT rect{0, 0, number(2), number(3)};
        AdjustWindowRectEx(&rect, static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE)));
        SetWindowPos(window, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        std::this_thread::sleep_for(200ms);
        const SIZE client = clientSize(window);
        std::printf("client %ld %ld\n", client.cx, client.cy);
    } else if (command == "rect") {
        RECT rect{};
        GetWindowRect(window, &rect);
        std::printf("%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    } else if (command == "enabled") {
        std::printf("%s\n", IsWindowEnabled(window) ? "yes" : "no");
    } else if (command == "key" && args.size() == 4) {
        const WPARAM key = args[3] == "tab" ? VK_TAB : args[3] == "enter" ? VK_RETURN : VK_ESCAPE;
        HWND child = requireChild(window, number(2));
        PostMessageW(child, WM_KEYDOWN, key, 1);
        PostMessageW(child, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
    } else if (command == "close") {
        return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
    } else {
        return usage();
    }
    std::fflush(stdout);
    return 0;
}

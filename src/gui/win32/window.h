// A top-level Win32 window built from its description (gui/widget.h): the
// children are created in order, laid out in the vertical box on every
// resize, scaled to the window's DPI, and their clicks handed to the owner.
// Text crosses this boundary as UTF-8.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/secret.h"
#include "gui/widget.h"

namespace orvo::gui {

struct WindowHandlers {
    std::function<void(int id)> clicked;  // a push button was pressed
    std::function<void()> closing;        // the frame's close box (or Esc where allowed)
    std::function<void(UINT message)> posted;  // a message of ours (from WM_APP up) posted to the window
    // The user's session ends (logoff or shutdown): the system may end the
    // process as soon as this returns.
    std::function<void()> sessionEnding;
    // Files dropped on the window (UTF-8 paths); with it set, the window
    // accepts dropped files.
    std::function<void(const std::vector<std::string>& paths)> filesDropped;
};

class Window {
public:
    // Builds and shows the window. `fill` runs on the built window before it
    // is shown, so that nobody (user or automation) sees it half filled.
    // Fails when the system refuses a window (for instance when there is no
    // display).
    static Result<std::unique_ptr<Window>> create(const WindowDescription& description, WindowHandlers handlers,
                                                  const std::function<void(Window&)>& fill = {});
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    HWND handle() const { return window_; }
    HWND child(int id) const { return GetDlgItem(window_, id); }

    std::string text(int id) const;
    void setText(int id, std::string_view text);
    // The text of a password edit, in a buffer that wipes itself; the edit
    // itself is overwritten and emptied.
    SecretString takeSecretText(int id);
    // The label's text colour; none is the system's default.
    void setTextColour(int id, std::optional<COLORREF> colour);
    // The selected item of a drop-down list, or -1 when none is selected.
    int selectedItem(int id) const;
    std::string itemText(int id, int index) const;
    void selectItem(int id, int index);

    // Wakes the message loop, so that it sees a flag set by a handler.
    void wake() const { PostMessageW(window_, WM_NULL, 0, 0); }

private:
    struct Child {
        int id;
        WidgetKind kind;
        HWND window;
        std::optional<COLORREF> colour;
    };

    Window(const WindowDescription& description, WindowHandlers handlers);
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    Status createChildren();
    void applyFont();
    void layout();
    int scaled(int value) const { return MulDiv(value, static_cast<int>(dpi_), 96); }
    SIZE frameSize(Size client) const;
    const Child* find(int id) const;
    int enterButton() const;

    WindowDescription description_;
    WindowHandlers handlers_;
    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    UINT dpi_ = 96;
    HWND lastFocus_ = nullptr;
    std::vector<Child> children_;
};

enum class LoopEnd { Done, Quit };

// Runs the calling thread's message loop until `done` is set by a handler (a
// handler that sets it wakes the loop) or the application quits. Keyboard
// navigation (Tab, Enter, Esc) works in every window of ours. A loop nested
// inside another passes the quit on, so that the outer loop ends too.
LoopEnd runMessageLoop(const bool& done, bool nested);

}  // namespace orvo::gui

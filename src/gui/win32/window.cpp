/*
 * Builds a top-level Win32 window and its child controls from a WindowDescription, and routes its
 * messages to the owner's handlers. create registers the class once and passes the Window pointer
 * as creation data. procedure stores that pointer in the window's user data, so later messages
 * reach handle. create then makes the children, sets their font, lays them out, runs fill and only
 * then shows the window. layout and applyFont run again on resize and DPI changes, scaling 96-DPI
 * values by dpi_. runMessageLoop pumps the thread's messages until a flag or a quit ends it.
 */
#include "gui/win32/window.h"

#include <algorithm>
#include <utility>

#include <shellapi.h>

#include "platform/win32/system_error.h"
#include "platform/win32/wide.h"

namespace orvo::gui {
namespace {

constexpr wchar_t kClassName[] = L"OrvoTunnelWindow";
// frameSize converts client sizes with these same styles, so they must match what CreateWindowExW
// is given, or the frame comes out the wrong size. WS_EX_CONTROLPARENT lets Tab step into the
// children.
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_CONTROLPARENT;
// How far a drop-down list opens below its box, at 96 DPI.
constexpr int kDropDownListHeight = 120;

Status registerClass(WNDPROC procedure) {
    // The static initializer runs only on the first call; later calls reuse the atom and ignore
    // the procedure they pass.
    static const ATOM atom = [procedure] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        // Children move on every resize: repaint the whole window, so that
        // nothing of their old places is left on the screen.
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        // A system colour index plus one is how Win32 accepts a system colour as the class
        // background brush.
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = kClassName;
        return RegisterClassExW(&windowClass);
    }();
    if (atom == 0) return fail(windowsErrorText("register window class", GetLastError()));
    return {};
}

// The system control class and styles that realise one widget kind.
struct ChildClass {
    const wchar_t* className;
    DWORD style;
    DWORD exStyle;
};

// isDefault picks BS_DEFPUSHBUTTON so that the button is drawn as the default. SS_NOPREFIX shows
// '&' literally, and CBS_DROPDOWNLIST makes the combo box pick-only. A kind not listed becomes a
// plain STATIC.
ChildClass childClass(WidgetKind kind, bool isDefault) {
    switch (kind) {
    case WidgetKind::Label: return {L"STATIC", SS_LEFT | SS_NOPREFIX, 0};
    case WidgetKind::Edit: return {L"EDIT", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE};
    case WidgetKind::PasswordEdit: return {L"EDIT", WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, WS_EX_CLIENTEDGE};
    case WidgetKind::DropDownList: return {L"COMBOBOX", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0};
    case WidgetKind::PushButton:
        return {L"BUTTON", WS_TABSTOP | static_cast<DWORD>(isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), 0};
    }
    return {L"STATIC", 0, 0};
}

std::wstring windowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    // One extra character for the terminator: "abc" has length 3, a 4-character buffer, and got is
    // 3.
    std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
    const int got = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    // Resizes to the count actually copied, which can be smaller if the text changed in between; a
    // negative count becomes 0.
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    return text;
}

}  // namespace

// The description is held by value, but its string views and span still refer to the caller's
// tables, which must outlive the window.
Window::Window(const WindowDescription& description, WindowHandlers handlers)
    : description_(description), handlers_(std::move(handlers)) {}

Result<std::unique_ptr<Window>> Window::create(const WindowDescription& description, WindowHandlers handlers,
                                               const std::function<void(Window&)>& fill) {
    if (auto registered = registerClass(&Window::procedure); !registered) return fail(registered.error().message);
    // new rather than make_unique, since the constructor is private.
    std::unique_ptr<Window> self(new Window(description, std::move(handlers)));

    // The size is first worked out at the system's DPI and corrected below
    // once the window knows the DPI of the monitor it opened on.
    self->dpi_ = GetDpiForSystem();
    const Size opening = openingSize(description);
    // The outer window size that gives the opening client size at the system DPI.
    SIZE frame = self->frameSize(opening);
    const std::wstring title = widen(description.title);
    HWND window = CreateWindowExW(kExStyle, kClassName, title.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                  frame.cx, frame.cy, nullptr, nullptr, GetModuleHandleW(nullptr), self.get());
    if (!window) return fail(windowsErrorText("create window", GetLastError()));
    // On a 144-DPI monitor, a 93-pixel client height becomes MulDiv(93, 144, 96) = 140 before the
    // frame is added.
    self->dpi_ = GetDpiForWindow(window);
    frame = self->frameSize(opening);
    // SWP_NOMOVE keeps the position the system chose through CW_USEDEFAULT.
    SetWindowPos(window, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // Children need window_ as their parent, so they follow the frame. On failure, self's
    // destructor destroys the frame.
    if (auto made = self->createChildren(); !made) return fail(made.error().message);
    self->applyFont();
    self->layout();
    // Without a handler the window never registers for drops, so WM_DROPFILES never arrives.
    if (self->handlers_.filesDropped) DragAcceptFiles(window, TRUE);
    if (fill) fill(*self);
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    return self;
}

Window::~Window() {
    if (window_) {
        // Clearing the user data first sends the messages DestroyWindow triggers to DefWindowProcW
        // instead of this object.
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    // The font is deleted after the window and its children, so no control is left using it.
    if (font_) DeleteObject(font_);
}

Status Window::createChildren() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    for (const Widget& widget : description_.widgets) {
        const ChildClass kind = childClass(widget.kind, widget.id == description_.defaultButton);
        const std::wstring text = widen(widget.text);
        // Children start at zero size until layout places them. The id travels in the menu
        // parameter, which is how a child gets its control id, so that child(id) finds it through
        // GetDlgItem.
        HWND child = CreateWindowExW(kind.exStyle, kind.className, text.c_str(), WS_CHILD | WS_VISIBLE | kind.style,
                                     0, 0, 0, 0, window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(widget.id)),
                                     instance, nullptr);
        if (!child) return fail(windowsErrorText("create control", GetLastError()));
        for (std::string_view item : widget.items) {
            const std::wstring wide = widen(item);
            // Items are appended in the table's order; the list has no sorting style.
            SendMessageW(child, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
        }
        // No colour: the label uses the system's text colour until setTextColour sets one.
        children_.push_back(Child{widget.id, widget.kind, child, std::nullopt});
    }
    return {};
}

// The message font of the system at the window's DPI, on every child.
void Window::applyFont() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    HFONT font = nullptr;
    // If the metrics cannot be read, font stays null and the children get the stock GUI font.
    // font_ then becomes null, so that stock font is never deleted.
    if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi_)) {
        font = CreateFontIndirectW(&metrics.lfMessageFont);
    }
    for (const Child& child : children_) {
        // FALSE asks for no repaint here; layout repaints everything afterwards.
        SendMessageW(child.window, WM_SETFONT, reinterpret_cast<WPARAM>(font ? font : GetStockObject(DEFAULT_GUI_FONT)),
                     FALSE);
    }
    // The old font is deleted only after every child has the new one, so no child is left pointing
    // at a deleted font.
    if (font_) DeleteObject(font_);
    font_ = font;
}

void Window::layout() {
    RECT client{};
    // The client rectangle starts at 0,0, so right and bottom are its width and height.
    GetClientRect(window_, &client);
    std::vector<int> heights;
    heights.reserve(children_.size());
    // The preferred heights and box metrics are in 96-DPI pixels and are scaled to the window's
    // DPI before the box is worked out.
    for (const Child& child : children_) heights.push_back(scaled(preferredHeight(child.kind)));
    const BoxMetrics metrics{.margin = scaled(kBoxMetrics.margin), .spacing = scaled(kBoxMetrics.spacing)};
    const std::vector<Rect> rects = layoutVerticalBox(heights, client.right, client.bottom, metrics);

    // Deferred positioning moves every child in one step. Once the handle is null, whether from
    // the start or after a failed DeferWindowPos, the remaining children are placed one at a time
    // with SetWindowPos.
    HDWP positions = BeginDeferWindowPos(static_cast<int>(children_.size()));
    for (std::size_t i = 0; i < children_.size(); ++i) {
        const Rect& rect = rects[i];
        // A drop-down list's height includes the list that opens below it.
        const int height =
            rect.height + (children_[i].kind == WidgetKind::DropDownList ? scaled(kDropDownListHeight) : 0);
        if (positions) {
            positions = DeferWindowPos(positions, children_[i].window, nullptr, rect.x, rect.y, rect.width, height,
                                       SWP_NOZORDER | SWP_NOACTIVATE);
        } else {
            SetWindowPos(children_[i].window, nullptr, rect.x, rect.y, rect.width, height,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    if (positions) EndDeferWindowPos(positions);
    // RDW_ALLCHILDREN repaints the children too, not only the parent's background.
    RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

SIZE Window::frameSize(Size client) const {
    // client is in 96-DPI pixels; the result is the outer size at dpi_, frame and caption
    // included.
    RECT rect{0, 0, scaled(client.width), scaled(client.height)};
    AdjustWindowRectExForDpi(&rect, kStyle, FALSE, kExStyle, dpi_);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// A linear search over the children; null when no child has the id.
const Window::Child* Window::find(int id) const {
    for (const Child& child : children_) {
        if (child.id == id) return &child;
    }
    return nullptr;
}

// What Enter presses: the push button that has the focus, else the window's
// default button.
int Window::enterButton() const {
    HWND focus = GetFocus();
    for (const Child& child : children_) {
        // A focused push button wins over the default, so Enter presses what the user has tabbed
        // to.
        if (child.window == focus && child.kind == WidgetKind::PushButton) return child.id;
    }
    return description_.defaultButton;
}

// The control's UTF-16 text, returned as UTF-8.
std::string Window::text(int id) const { return narrow(windowText(child(id))); }

void Window::setText(int id, std::string_view text) {
    const std::wstring wide = widen(text);
    SetWindowTextW(child(id), wide.c_str());
}

SecretString Window::takeSecretText(int id) {
    HWND edit = child(id);
    std::wstring wide = windowText(edit);
    SecretString secret;
    // With no output buffer, this returns the UTF-8 byte count: "aé" needs 3. Empty text gives 0,
    // and secret stays empty.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (size > 0) {
        secret = SecretString(static_cast<std::size_t>(size), '\0');
        // Converts straight into the secret's own buffer, so no other string holds the UTF-8 text.
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), secret.data(), size, nullptr,
                            nullptr);
    }
    // Overwrite the control's own copy before it lets go of it.
    std::fill(wide.begin(), wide.end(), L'*');
    SetWindowTextW(edit, wide.c_str());
    SetWindowTextW(edit, L"");
    wipeMemory(wide.data(), wide.size() * sizeof(wchar_t));
    return secret;
}

void Window::setTextColour(int id, std::optional<COLORREF> colour) {
    for (Child& child : children_) {
        if (child.id != id) continue;
        child.colour = colour;
        // Repainting the label makes WM_CTLCOLORSTATIC run again with the new colour. An unknown
        // id changes nothing.
        InvalidateRect(child.window, nullptr, TRUE);
    }
}

int Window::selectedItem(int id) const {
    const LRESULT selected = SendMessageW(child(id), CB_GETCURSEL, 0, 0);
    // CB_GETCURSEL reports CB_ERR when nothing is selected, which becomes -1.
    return selected == CB_ERR ? -1 : static_cast<int>(selected);
}

std::string Window::itemText(int id, int index) const {
    HWND combo = child(id);
    const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    // An index outside the list gives CB_ERR and an empty string.
    if (length == CB_ERR) return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT got = SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(got == CB_ERR ? 0 : static_cast<std::size_t>(got));
    return narrow(text);
}

// An index of -1 clears the selection.
void Window::selectItem(int id, int index) { SendMessageW(child(id), CB_SETCURSEL, static_cast<WPARAM>(index), 0); }

LRESULT CALLBACK Window::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        // lpCreateParams is the Window pointer create passed to CreateWindowExW.
        auto* self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages before WM_NCCREATE, or after the destructor cleared the pointer, go to the default
    // procedure.
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
}

LRESULT Window::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SIZE:
        // A minimised window reports a zero client size; the children keep their places instead.
        if (wParam != SIZE_MINIMIZED) layout();
        return 0;
    case WM_GETMINMAXINFO: {
        // The minimum is a client size; the system wants a window size.
        const SIZE minimum = frameSize(description_.minimumSize);
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize = POINT{minimum.cx, minimum.cy};
        return 0;
    }
    case WM_DPICHANGED: {
        // The new DPI is in both halves of wParam. The font is replaced first; then the window
        // takes the size the system suggests. That move may already run layout through WM_SIZE,
        // and the explicit call covers a size that did not change.
        dpi_ = HIWORD(wParam);
        applyFont();
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        layout();
        return 0;
    }
    case WM_CTLCOLORSTATIC: {
        HWND control = reinterpret_cast<HWND>(lParam);
        for (const Child& child : children_) {
            // Only labels with a colour get custom drawing; the rest fall through to the default.
            // The background matches the class brush.
            if (child.window != control || !child.colour) continue;
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, *child.colour);
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        break;
    }
    case DM_GETDEFID:
        // IsDialogMessageW asks this when Enter is pressed; DC_HASDEFID marks the id as valid, and
        // 0 reports no default button.
        if (const int id = enterButton(); id != 0) return MAKELRESULT(id, DC_HASDEFID);
        return 0;
    case WM_ACTIVATE:
        // Keyboard focus comes back to where it was when the window was left.
        if (LOWORD(wParam) == WA_INACTIVE) {
            lastFocus_ = GetFocus();
        } else {
            // IsChild drops a saved focus that has since been destroyed or lies outside this
            // window.
            HWND focus = lastFocus_ && IsChild(window_, lastFocus_) ? lastFocus_ : nullptr;
            // Fallback: the first child that is a tab stop.
            if (!focus) focus = GetNextDlgTabItem(window_, nullptr, FALSE);
            if (focus) SetFocus(focus);
        }
        return 0;
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        // Esc arrives as IDCANCEL with no control handle. Without escapeCloses, it is swallowed.
        if (id == IDCANCEL && lParam == 0) {
            if (description_.escapeCloses && handlers_.closing) handlers_.closing();
            return 0;
        }
        const Child* child = find(id);
        // Only BN_CLICKED from push buttons reaches the owner; notifications from edits and lists
        // are ignored.
        if (child && child->kind == WidgetKind::PushButton && HIWORD(wParam) == BN_CLICKED && handlers_.clicked) {
            handlers_.clicked(id);
        }
        return 0;
    }
    case WM_DROPFILES: {
        HDROP drop = reinterpret_cast<HDROP>(wParam);
        std::vector<std::string> paths;
        // The index 0xFFFFFFFF asks for the number of dropped files.
        const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < count; ++i) {
            // Each path's length is asked for first, plus one for the terminator, and the string
            // is then cut to the count actually copied.
            std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
            const UINT length = DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size()));
            path.resize(length);
            paths.push_back(narrow(path));
        }
        // The drop handle is released before the handler runs, so the handler gets only the copied
        // paths.
        DragFinish(drop);
        if (handlers_.filesDropped && !paths.empty()) handlers_.filesDropped(paths);
        return 0;
    }
    case WM_CLOSE:
        // The owner decides what a close means and destroys the window.
        if (handlers_.closing) handlers_.closing();
        return 0;
    case WM_QUERYENDSESSION:
        // Nothing of ours holds a logoff or shutdown back.
        return TRUE;
    case WM_ENDSESSION:
        // A zero wParam means the session is not ending after all.
        if (wParam && handlers_.sessionEnding) handlers_.sessionEnding();
        return 0;
    default:
        // WM_APP to 0xBFFF is the range an application may use for its own messages; anything else
        // takes the default path.
        if (message >= WM_APP && message <= 0xBFFF && handlers_.posted) {
            handlers_.posted(message);
            return 0;
        }
        break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

LoopEnd runMessageLoop(const bool& done, bool nested) {
    MSG message{};
    // done is checked before each wait. A handler that sets it calls wake, whose WM_NULL makes
    // GetMessageW return so the check runs.
    while (!done) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            // Zero means WM_QUIT. A nested loop posts it again with the same exit code, so the
            // outer loop ends as well.
            if (nested) PostQuitMessage(static_cast<int>(message.wParam));
            return LoopEnd::Quit;
        }
        if (got < 0) return LoopEnd::Quit;
        HWND root = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
        // Every message goes through IsDialogMessageW for its top-level window, which gives Tab,
        // Enter and Esc handling. Messages with no window, which are posted to the thread, skip
        // it.
        if (root && IsDialogMessageW(root, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return LoopEnd::Done;
}

}  // namespace orvo::gui

#include "app/main_window.h"

#include <array>
#include <memory>
#include <optional>

#include "app/config_import.h"
#include "app/connect_sequence.h"
#include "app/connect_view.h"
#include "app/task_queue.h"
#include "app/win32/console_close.h"
#include "app/win32/login_dialog.h"
#include "app/win32/settings_dialog.h"
#include "app/win32/widget_ids.h"
#include "gui/win32/dialog.h"
#include "gui/win32/window.h"
#include "platform/output.h"
#include "platform/system_proxy.h"

namespace orvo {
namespace {

using gui::Widget;
using gui::WidgetKind;
namespace id = widget_id;

constexpr std::array kWidgets{
    Widget{WidgetKind::Label, id::titleLabel, "titleLabel", "Orvo Tunnel Configuration"},
    Widget{WidgetKind::PushButton, id::configureButton, "configureButton", "Configure"},
    Widget{WidgetKind::PushButton, id::connectButton, "connectButton", kConnectCaption},
    Widget{WidgetKind::Label, id::statusLabel, "statusLabel", "Status: Disconnected"},
    Widget{WidgetKind::PushButton, id::exitButton, "exitButton", "Exit"},
};

constexpr gui::WindowDescription kMainWindow{
    .title = "Orvo Tunnel",
    .minimumSize = {150, 100},
    .initialSize = {300, 200},
    .widgets = kWidgets,
};

// Posted by the console's control handler: end as a frame close would.
constexpr UINT kConsoleEnding = WM_APP + 1;
// Posted with each task for the window's thread (the end of a sign-in).
constexpr UINT kTaskPosted = WM_APP + 2;

std::optional<COLORREF> colourOf(StatusColour colour) {
    switch (colour) {
    case StatusColour::Red: return RGB(255, 0, 0);
    case StatusColour::Green: return RGB(0, 128, 0);
    case StatusColour::Default: break;
    }
    return std::nullopt;
}

// The window as the connect sequence sees it.
class MainWindowView final : public ConnectView {
public:
    explicit MainWindowView(gui::Window& window)
        : window_(window), tasks_([handle = window.handle()] { PostMessageW(handle, kTaskPosted, 0, 0); }) {}

    std::string connectCaption() const override { return window_.text(id::connectButton); }
    void setConnectCaption(std::string_view caption) override { window_.setText(id::connectButton, caption); }
    void setStatusText(std::string_view text) override { window_.setText(id::statusLabel, text); }
    void setStatusColour(StatusColour colour) override { window_.setTextColour(id::statusLabel, colourOf(colour)); }
    SshLogin showSSHLogin() override { return orvo::showSSHLogin(); }

    void post(std::function<void()> task) override { tasks_.post(std::move(task)); }
    TaskQueue& tasks() { return tasks_; }

private:
    gui::Window& window_;
    TaskQueue tasks_;
};

}  // namespace

void showMainWindow(AppRecord& record) {
    const TunnelActions actions = tunnelActions();
    gui::Window* main = nullptr;
    std::unique_ptr<MainWindowView> view;
    std::unique_ptr<ConnectSequence> sequence;
    // The login dialog runs its own loop inside a click and leaves the main
    // window enabled: a second click on Connect meanwhile would start a
    // sequence inside the first and stop the tunnel that one is using.
    bool sequenceRunning = false;

    gui::WindowHandlers handlers{
        .clicked =
            [&](int clicked) {
                switch (clicked) {
                case id::configureButton: {
                    // One dialog at a time: a second click, or one while the
                    // login dialog is up, shows the open dialog instead.
                    if (gui::raiseRunningDialog()) break;
                    const SettingsResult settings = showSettings(record.config);
                    applySettings(record, settings.config, settings.saved);
                    break;
                }
                case id::connectButton: {
                    if (sequenceRunning) break;
                    // The login dialog must not open inside the settings
                    // dialog's loop: Connect in the shell mode shows the
                    // open dialog instead. Disconnect opens none.
                    if (main->text(id::connectButton) == kConnectCaption && asksForLogin(record.config) &&
                        gui::raiseRunningDialog()) {
                        break;
                    }
                    sequenceRunning = true;
                    // The sequence works on the record as it was at the click,
                    // even if the settings dialog replaces it meanwhile.
                    const Config config = record.config;
                    sequence->click(config);
                    sequenceRunning = false;
                    break;
                }
                case id::exitButton:
                    gracefulExit(record);
                    PostQuitMessage(0);
                    break;
                default:
                    break;
                }
            },
        // Closing through the frame ends the loop and saves nothing.
        .closing = [] { PostQuitMessage(0); },
        .posted =
            [&](UINT message) {
                if (message == kConsoleEnding) PostQuitMessage(0);
                if (message == kTaskPosted) view->tasks().runAll();
            },
        // A console program with a window gets no console event for a logoff
        // or shutdown, only this message; the process may be ended right
        // after it, so the tunnel stops here, a proxy of ours switched off
        // first, before anything that can wait.
        .sessionEnding =
            [&] {
                if (main->text(id::connectButton) != kConnectCaption) clearWindowsProxy();
                stopTunnelOnExit();
                PostQuitMessage(0);
            },
        // A WireGuard configuration file dropped on the window is imported
        // as the command line would; the next Connect uses it.
        .filesDropped =
            [&](const std::vector<std::string>& paths) {
                if (auto imported = importConfigFile(paths.front(), record.config)) {
                    record.config = std::move(*imported);
                    record.keepFile = false;
                }
            },
    };
    auto created = gui::Window::create(kMainWindow, std::move(handlers));
    if (!created) {
        printLine("Error creating the main window: " + created.error().message);
        return;
    }
    std::unique_ptr<gui::Window> window = std::move(*created);
    main = window.get();
    view = std::make_unique<MainWindowView>(*main);
    sequence = std::make_unique<ConnectSequence>(*view, actions);

    ConsoleCloseWatch consoleWatch(main->handle(), kConsoleEnding);
    const bool never = false;
    gui::runMessageLoop(never, false);
    view->tasks().close();
    window.reset();
    // Before a waiting console handler lets the system end the process.
    stopTunnelOnExit();
    // A sign-in that still ran ends with the tunnel.
    sequence.reset();
}

}  // namespace orvo

#include "gui/win32/dialog.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/output.h"

namespace orvo::gui {
namespace {

// The dialog whose loop runs now; only the user-interface thread touches it.
Window* runningDialog = nullptr;

}  // namespace

bool raiseRunningDialog() {
    if (!runningDialog) return false;
    HWND window = runningDialog->handle();
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

bool runDialog(const WindowDescription& description, std::string_view failurePrefix, DialogSteps steps) {
    if (raiseRunningDialog()) return false;
    bool done = false;
    Window* dialog = nullptr;

    auto finish = [&] {
        done = true;
        dialog->wake();
    };
    WindowHandlers handlers{
        .clicked =
            [&](int clicked) {
                if (steps.clicked && steps.clicked(*dialog, clicked)) finish();
            },
        .closing = finish,
    };
    // Filled before it shows, so that it is never seen with empty edits.
    auto created = Window::create(description, std::move(handlers), [&](Window& built) {
        dialog = &built;
        runningDialog = dialog;
        if (steps.opened) steps.opened(built);
    });
    if (!created) {
        printLine(std::string(failurePrefix) + created.error().message);
        return false;
    }
    std::unique_ptr<Window> window = std::move(*created);
    runMessageLoop(done, true);
    if (steps.ended) steps.ended(*dialog);
    runningDialog = nullptr;
    return true;
}

}  // namespace orvo::gui

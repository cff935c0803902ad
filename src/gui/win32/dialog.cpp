#include "gui/win32/dialog.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/output.h"

namespace orvo::gui {

void runDialog(const WindowDescription& description, std::string_view failurePrefix, DialogSteps steps) {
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
    auto created = Window::create(description, std::move(handlers));
    if (!created) {
        printLine(std::string(failurePrefix) + created.error().message);
        return;
    }
    std::unique_ptr<Window> window = std::move(*created);
    dialog = window.get();
    if (steps.opened) steps.opened(*dialog);
    runMessageLoop(done, true);
    if (steps.ended) steps.ended(*dialog);
}

}  // namespace orvo::gui

#include "app/win32/login_dialog.h"

#include <array>
#include <memory>

#include "app/win32/widget_ids.h"
#include "gui/win32/window.h"
#include "platform/output.h"

namespace orvo {
namespace {

using gui::Widget;
using gui::WidgetKind;
namespace id = widget_id;

constexpr std::array kWidgets{
    Widget{WidgetKind::Label, id::usernameLabel, "usernameLabel", "Username:"},
    Widget{WidgetKind::Edit, id::usernameEdit, "usernameEdit", ""},
    Widget{WidgetKind::Label, id::passwordLabel, "passwordLabel", "Password:"},
    Widget{WidgetKind::PasswordEdit, id::passwordEdit, "passwordEdit", ""},
    Widget{WidgetKind::PushButton, id::loginButton, "loginButton", "Login"},
};

constexpr gui::WindowDescription kLogin{
    .title = "SSH Login",
    .minimumSize = {300, 200},
    .initialSize = {300, 0},
    .widgets = kWidgets,
    .defaultButton = id::loginButton,
    .escapeCloses = true,
};

}  // namespace

SshLogin showSSHLogin() {
    SshLogin login;
    bool done = false;
    gui::Window* dialog = nullptr;

    auto finish = [&] {
        done = true;
        dialog->wake();
    };
    gui::WindowHandlers handlers{
        .clicked =
            [&](int clicked) {
                if (clicked != id::loginButton) return;
                login.username = dialog->text(id::usernameEdit);
                login.password = dialog->takeSecretText(id::passwordEdit);
                login.confirmed = true;
                finish();
            },
        .closing = finish,
    };
    auto created = gui::Window::create(kLogin, std::move(handlers));
    if (!created) {
        printLine("Error opening the login dialog: " + created.error().message);
        return login;
    }
    std::unique_ptr<gui::Window> window = std::move(*created);
    dialog = window.get();
    gui::runMessageLoop(done, true);
    // Whatever was typed but not confirmed goes with the window; the edit's
    // copy of a password is overwritten first.
    if (!login.confirmed) (void)dialog->takeSecretText(id::passwordEdit);
    return login;
}

}  // namespace orvo

/*
 * Builds the "SSH Login" dialog from two constant tables and runs it through gui::runDialog with
 * two steps that write into one local SshLogin, captured by reference and returned once the
 * dialog's loop has ended. The click step fills the record only for the Login button. The end step
 * takes the password out of the edit when nothing was confirmed, so the typed secret is taken out
 * of the edit on every way out.
 */
#include "app/win32/login_dialog.h"

#include <array>
#include <utility>

#include "app/win32/widget_ids.h"
#include "gui/win32/dialog.h"

namespace orvo {
namespace {

using gui::Widget;
using gui::WidgetKind;
namespace id = widget_id;

// The order here is the order of the children; each id is how the steps below read the texts back.
constexpr std::array kWidgets{
    Widget{WidgetKind::Label, id::usernameLabel, "usernameLabel", "Username:"},
    Widget{WidgetKind::Edit, id::usernameEdit, "usernameEdit", ""},
    Widget{WidgetKind::Label, id::passwordLabel, "passwordLabel", "Password:"},
    Widget{WidgetKind::PasswordEdit, id::passwordEdit, "passwordEdit", ""},
    Widget{WidgetKind::PushButton, id::loginButton, "loginButton", "Login"},
};

// Login is the default button and Escape may close the window; a close that does not pass through
// the Login click leaves confirmed false.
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
    gui::DialogSteps steps{
        .clicked =
            [&](gui::Window& dialog, int clicked) {
                // Any other id answers false; only Login fills the record.
                if (clicked != id::loginButton) return false;
                login.username = dialog.text(id::usernameEdit);
                // Taken rather than read, so the edit does not keep its copy once the password has
                // moved into the record.
                login.password = dialog.takeSecretText(id::passwordEdit);
                login.confirmed = true;
                return true;
            },
        // Whatever was typed but not confirmed goes with the window; the
        // edit's copy of a password is overwritten first.
        .ended =
            [&](gui::Window& dialog) {
                if (!login.confirmed) (void)dialog.takeSecretText(id::passwordEdit);
            },
    };
    // When the dialog cannot open, `login` stays as constructed, with empty texts and not
    // confirmed.
    gui::runDialog(kLogin, "Error opening the login dialog: ", std::move(steps));
    return login;
}

}  // namespace orvo

/*
 * Builds the "WireGuard Settings" dialog and runs it through gui::runDialog with an opening step
 * and a click step. One table, kFields, pairs each edit's id with a pointer to a std::string
 * member of Config, so the same loop fills the edits when the dialog opens and copies them back on
 * Save. The mode is handled apart as a drop-down list whose items are kModes, matched by index.
 * The result starts as a copy of the given record with saved false, and only the Save click
 * overwrites it.
 */
#include "app/win32/settings_dialog.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "app/win32/widget_ids.h"
#include "gui/win32/dialog.h"

namespace orvo {
namespace {

using gui::Widget;
using gui::WidgetKind;
namespace id = widget_id;

// Item i of the drop-down is kModes[i]; the opening step relies on that order to find the index of
// Config::Mode.
constexpr std::array<std::string_view, 3> kModes{"ssh", "browser", "rdp"};

constexpr std::array kWidgets{
    Widget{WidgetKind::Label, id::privateKeyLabel, "privateKeyLabel", "Private Key:"},
    Widget{WidgetKind::PasswordEdit, id::privateKeyEdit, "privateKeyEdit", ""},
    Widget{WidgetKind::Label, id::publicKeyLabel, "publicKeyLabel", "Peer Public Key:"},
    Widget{WidgetKind::Edit, id::publicKeyEdit, "publicKeyEdit", ""},
    Widget{WidgetKind::Label, id::endpointLabel, "endpointLabel", "Endpoint (ip:port):"},
    Widget{WidgetKind::Edit, id::endpointEdit, "endpointEdit", ""},
    Widget{WidgetKind::Label, id::tunnelIPLabel, "tunnelIPLabel", "Tunnel IP:"},
    Widget{WidgetKind::Edit, id::tunnelIPEdit, "tunnelIPEdit", ""},
    Widget{WidgetKind::Label, id::serverIPLabel, "serverIPLabel", "Server IP:"},
    Widget{WidgetKind::Edit, id::sshServerIP, "sshServerIP", ""},
    Widget{WidgetKind::Label, id::serverPortLabel, "serverPortLabel", "Server Port:"},
    Widget{WidgetKind::Edit, id::sshServerPort, "sshServerPort", ""},
    Widget{WidgetKind::DropDownList, id::modeCombo, "modeCombo", "", kModes},
    Widget{WidgetKind::PushButton, id::saveButton, "saveButton", "Save"},
};

constexpr gui::WindowDescription kSettings{
    .title = "WireGuard Settings",
    .minimumSize = {400, 300},
    .initialSize = {400, 0},
    .widgets = kWidgets,
    .defaultButton = id::saveButton,
    .escapeCloses = true,
};

// Each edit and the member of the record it shows.
struct Field {
    // The control id of one edit.
    int id;
    // Pointer to the Config member the edit shows, used as `config.*member` both to fill and to
    // read back.
    std::string Config::*member;
};
// Mode and PresharedKey are not in this table: Mode goes through the drop-down, and PresharedKey
// has no field, so it passes through Save unchanged from the copy made below.
constexpr std::array<Field, 6> kFields{{
    {id::privateKeyEdit, &Config::PrivateKey},
    {id::publicKeyEdit, &Config::PeerPublicKey},
    {id::endpointEdit, &Config::Endpoint},
    {id::tunnelIPEdit, &Config::TunnelIP},
    {id::sshServerIP, &Config::ServerIP},
    {id::sshServerPort, &Config::ServerPort},
}};

}  // namespace

SettingsResult showSettings(const Config& config) {
    // Starting from the caller's record means a close without Save returns it unchanged, and
    // members the dialog does not show survive a Save.
    SettingsResult result{.config = config, .saved = false};
    gui::DialogSteps steps{
        .opened =
            [&](gui::Window& dialog) {
                // Filled from the parameter, which at this point still equals result.config.
                for (const Field& field : kFields) dialog.setText(field.id, config.*field.member);
                for (std::size_t i = 0; i < kModes.size(); ++i) {
                    // The match is exact: a Mode of "SSH" or an empty Mode selects no item, and a
                    // Save without a choice then stores an empty Mode.
                    if (config.Mode == kModes[i]) dialog.selectItem(id::modeCombo, static_cast<int>(i));
                }
            },
        .clicked =
            [&](gui::Window& dialog, int clicked) {
                if (clicked != id::saveButton) return false;
                for (const Field& field : kFields) result.config.*field.member = dialog.text(field.id);
                const int selected = dialog.selectedItem(id::modeCombo);
                // A negative index means no selection; the empty string stands for that.
                result.config.Mode = selected < 0 ? std::string() : dialog.itemText(id::modeCombo, selected);
                result.saved = true;
                return true;
            },
    };
    // When the dialog cannot open, `result` keeps the unchanged copy with saved false.
    gui::runDialog(kSettings, "Error opening settings: ", std::move(steps));
    return result;
}

}  // namespace orvo

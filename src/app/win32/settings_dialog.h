// The settings dialog "WireGuard Settings": one field per member of the
// record and the mode as a drop-down list.
#pragma once

#include "core/config.h"

namespace orvo {

struct SettingsResult {
    Config config;  // the dialog's copy: as typed when saved, else unchanged
    bool saved = false;
};

// Runs the dialog (without an owner) in its own message loop until it closes
// by any means. Save copies the texts exactly as typed and the selected mode
// (empty when none is selected); a close by the frame leaves saved false, as
// does a call while another dialog runs (that one comes to the front).
SettingsResult showSettings(const Config& config);

}  // namespace orvo

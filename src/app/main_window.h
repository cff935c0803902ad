// The front end: on Windows the main window with its three buttons, on other
// systems the console. It owns the record while it runs and returns when the
// user leaves.
#pragma once

#include "app/app_record.h"

namespace orvo {

void showMainWindow(AppRecord& record);

}  // namespace orvo

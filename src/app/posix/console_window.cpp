// The console front end (to be written).
#include "app/main_window.h"

namespace orvo {

void showMainWindow(AppRecord&) {}

}  // namespace orvo

// Linux-only access to the main window, for dialogs that need a parent.
#pragma once

#include <gtk/gtk.h>

namespace tovak::platform {

// The main window, or nullptr before it exists and after it is closed. Main thread only.
GtkWindow* main_window_for_dialogs();

}  // namespace tovak::platform

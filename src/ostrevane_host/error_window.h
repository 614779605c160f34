// The error message box of the `run` and `tray` modes.
//
//   if (auto shown = error_window::show_error_window(text); !shown) log(shown.error());
//
// With a desktop (DISPLAY or WAYLAND_DISPLAY set) the text is shown with zenity and the call
// returns when the user has closed the box. Without one there is no box to show: the text has
// already gone to the error stream and the log, and the call succeeds at once.
#pragma once

#include <string>

#include "common/error.h"
#include "common/result.h"

namespace ostrevane_host::error_window {

common::Result<void, common::Error> show_error_window(const std::string& text);

}  // namespace ostrevane_host::error_window

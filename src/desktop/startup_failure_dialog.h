// A fatal start-up failure shown to the user before the program ends: a modal
// message dialog with the failure and one button that closes it. Without a
// display nothing is shown and the caller goes on at once (the log and the
// crash log still hold the failure).
//
//   show_startup_failure_dialog("settings.json at /p could not be read: …", logged_text);
//   // closed: the caller ends the program as before
#pragma once

#include <string>

namespace kv::platform {

// Shows the dialog and returns once it is closed: by its button, by the
// window's close, or by SIGTERM or SIGINT (the session ending). False, with
// nothing shown, when no display can be opened. Main thread only.
bool show_startup_failure_dialog(const std::string& summary, const std::string& detail);

// True while the dialog is shown: the main window stays hidden behind it and
// the shell leaves the session's signals to it.
bool startup_failure_dialog_showing();

// Brings the dialog in front of every other window, when it is shown (what a
// show of the main window does while start-up has failed). Main thread only.
void raise_startup_failure_dialog();

}  // namespace kv::platform

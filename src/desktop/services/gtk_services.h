// The page's services on GTK 3, WebKitGTK and GIO: the window
// control of the frameless main window, GTK's native file chooser and message
// dialogs, the X clipboard, the desktop's default URL handler and file manager,
// notifications, the locale, and the exit path of the shell.
#pragma once

#include <memory>

#include "app/path_opener.h"
#include "desktop/desktop_shell.h"
#include "desktop/services/file_drop.h"
#include "desktop/services/shell_services.h"

namespace kv::platform::services {

// The ports over `shell`'s main window. Exit and restart go through the shell's
// exit request (held while a recording is open); a granted restart starts the
// program again once the loop has ended (see DesktopShell::restart_granted()).
ShellPorts make_gtk_ports(DesktopShell& shell);

// The core's opener on GIO: a folder opens in the desktop's file manager.
std::shared_ptr<app::PathOpener> make_gtk_path_opener();

// Connects the web view's drag-and-drop handlers to `target`: drags that carry
// files ("text/uri-list") go to the page as drag events instead of the page's
// own drop handling. `target` outlives the shell's window.
void attach_file_drop(DesktopShell& shell, FileDropTarget& target);

// The handlers GTK calls for the web view, for a drag carrying files; tests
// drive them as GTK would.
void on_files_drag_motion(FileDropTarget& target, int x, int y);
void on_files_drag_leave(FileDropTarget& target);  // deferred: a drop may follow
void on_files_drag_data(FileDropTarget& target, const char* data, int length, int x, int y);

// Replaces this process with a fresh start of the same executable.
void restart_process();

}  // namespace kv::platform::services

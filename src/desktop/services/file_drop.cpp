/*
 * Turns a drag's motions, drop and leave into page events, with inside_ telling whether the page
 * has been sent an enter; an event that cannot be emitted is logged, and no caller sees the
 * failure.
 */
#include "desktop/services/file_drop.h"

#include "base/log.h"
#include "desktop/services/text_forms.h"

namespace kv::platform::services {
namespace {
nlohmann::json position(int x, int y) { return {{"x", x}, {"y", y}}; }
}  // namespace

void FileDropTarget::send(const std::string& name, const nlohmann::json& payload) {
  if (Status s = emit_(name, payload); !s)
    KV_WARN("kestrovale_lib::shell_services", "[app][window] drag_event_failed error={}",
            log::cut(s.error().message()));
}

void FileDropTarget::enter(const std::vector<std::string>& paths, int x, int y) {
  inside_ = true;
  send("window://drag-enter", {{"paths", paths}, {"position", position(x, y)}});
}

// The enter made up here has an empty path list, since a motion carries no paths.
void FileDropTarget::over(int x, int y) {
  if (!inside_) enter({}, x, y);
  send("window://drag-over", {{"position", position(x, y)}});
}

void FileDropTarget::drop_uri_list(const std::string& uri_list, int x, int y) {
  // Cleared before anything is sent, so a leave after the drop sends nothing.
  inside_ = false;
  // A name the page cannot be handed is refused on its own; the rest of the drop goes on.
  DesktopPaths paths = sort_desktop_paths(local_paths_from_uri_list(uri_list));
  // Sent even if all names were refused, because no drag-leave follows a drop.
  send("window://drag-drop", {{"paths", paths.taken}, {"position", position(x, y)}});
  if (paths.refused.empty()) return;
  for (const std::string& p : paths.refused)
    KV_WARN("kestrovale_lib::shell_services", "[app][window] drop_path_refused path={}", p);
  send(kPathsRefusedEvent, {{"paths", paths.refused}});
}

void FileDropTarget::leave() {
  if (!inside_) return;
  inside_ = false;
  send("window://drag-leave", nullptr);
}

}  // namespace kv::platform::services

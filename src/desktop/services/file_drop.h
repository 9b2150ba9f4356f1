// Files dragged onto the main window, delivered to the page as four events:
//   "window://drag-enter" {paths, position:{x,y}}   a drag with files came in
//   "window://drag-over"  {position:{x,y}}          it moved
//   "window://drag-drop"  {paths, position:{x,y}}   it was dropped (local paths)
//   "window://drag-leave" null                      it left without a drop
// The GTK handlers of the web view (gtk_services.h) call these; a drop's
// paths come from its "text/uri-list". A dropped name that no event can carry
// (not UTF-8, a NUL byte) is left out of the drop and told to the page after
// it as "window://paths-refused" {paths: [escaped, ...]}. Main thread only.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"

namespace kv::platform::services {

class FileDropTarget {
 public:
  using Emit = std::function<Status(const std::string&, const nlohmann::json&)>;
  explicit FileDropTarget(Emit emit) : emit_(std::move(emit)) {}

  void enter(const std::vector<std::string>& paths, int x, int y);
  void over(int x, int y);
  void drop_uri_list(const std::string& uri_list, int x, int y);
  void leave();
  bool inside() const { return inside_; }

 private:
  void send(const std::string& name, const nlohmann::json& payload);
  Emit emit_;
  bool inside_ = false;
};

}  // namespace kv::platform::services

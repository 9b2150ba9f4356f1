// The tray menu's two items and their texts, the state behind the
// `set_tray_menu_labels` command. The desktop shell shows the items and gives
// this state a view that retitles them; without a view (headless) the texts
// are only kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::ipc {
class CommandTable;
}

namespace kv::tray {

inline constexpr const char* kMainWindowItem = "main_window";
inline constexpr const char* kQuitItem = "quit";

// The shell's menu. set_item_text runs the change on the shell's main thread
// and returns the shell's error text on failure.
class TrayMenuView {
 public:
  virtual ~TrayMenuView() = default;
  virtual Result<void, std::string> set_item_text(std::string_view item_id,
                                                  const std::string& text) = 0;
};

class TrayMenuItems {
 public:
  explicit TrayMenuItems(std::shared_ptr<TrayMenuView> view = nullptr);

  // Sets the item's text in the view, then keeps it; an unknown id fails.
  Result<void, std::string> set_text(std::string_view item_id, std::string text);
  std::string text(std::string_view item_id) const;  // "Main window" and "Quit" at first
  void set_view(std::shared_ptr<TrayMenuView> view);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<TrayMenuView> view_;
  std::string main_window_ = "Main window";
  std::string quit_ = "Quit";
};

// The command: the main_window item first, then quit; stops at the first
// failure with the internal error (400900).
Status set_tray_menu_labels(std::string main_window, std::string quit, TrayMenuItems& items);

void register_tray_commands(ipc::CommandTable& table);

}  // namespace kv::tray

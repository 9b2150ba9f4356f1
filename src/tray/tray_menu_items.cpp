/*
 * Keeps the texts of two tray items and passes changes on to the menu when a view is attached. The
 * command handler goes through set_text once per item, and set_text, text and set_view share one
 * mutex, so a text is never read half replaced and the view cannot be swapped during a change.
 */
#include "tray/tray_menu_items.h"

#include "base/error.h"
#include "dispatcher/command_table.h"

namespace kv::tray {

TrayMenuItems::TrayMenuItems(std::shared_ptr<TrayMenuView> view) : view_(std::move(view)) {}

void TrayMenuItems::set_view(std::shared_ptr<TrayMenuView> view) {
  std::lock_guard lock(mu_);
  view_ = std::move(view);
}

Result<void, std::string> TrayMenuItems::set_text(std::string_view item_id, std::string text) {
  std::lock_guard lock(mu_);
  std::string* slot = item_id == kMainWindowItem ? &main_window_
                      : item_id == kQuitItem     ? &quit_
                                                 : nullptr;
  // An unknown id returns before the view is touched, so neither the menu nor the kept texts
  // change.
  if (!slot) return Err("no tray menu item " + std::string(item_id));
  if (view_) {
    // The view goes first: if it refuses, the kept text still matches what the menu shows.
    auto r = view_->set_item_text(item_id, text);
    if (!r) return r;
  }
  *slot = std::move(text);
  return {};
}

std::string TrayMenuItems::text(std::string_view item_id) const {
  std::lock_guard lock(mu_);
  if (item_id == kMainWindowItem) return main_window_;
  if (item_id == kQuitItem) return quit_;
  return {};
}

Status set_tray_menu_labels(std::string main_window, std::string quit, TrayMenuItems& items) {
  if (auto r = items.set_text(kMainWindowItem, std::move(main_window)); !r)
    return internal_error(r.error());
  // Nothing is rolled back: when this second item fails, the main window item keeps its new text.
  if (auto r = items.set_text(kQuitItem, std::move(quit)); !r) return internal_error(r.error());
  return {};
}

void register_tray_commands(ipc::CommandTable& table) {
  table.sync("set_tray_menu_labels", &set_tray_menu_labels, ipc::arg<std::string>("mainWindow"),
             ipc::arg<std::string>("quit"), ipc::state<TrayMenuItems>("state"));
}

}  // namespace kv::tray

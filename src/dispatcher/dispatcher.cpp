/*
 * Matches a call's command name to its table entry and runs that entry's handler, in place for a
 * sync command and as a runtime task for an async one. A name without an entry leaves the call
 * untouched, so invoke() can still reject it through the call's own responder. Rejections made
 * here for unknown names and unreadable arguments are plain texts, while an exception from a
 * handler becomes a coded error.
 */
#include "dispatcher/dispatcher.h"

#include <algorithm>

#include "base/bounded_json.h"

namespace kv::ipc {

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string state_not_managed_text(std::string_view name, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      name, command);
}

Result<InvokeBody, std::string> read_invoke_args(std::string_view command,
                                                 std::string_view args_json) {
  auto args = parse_json_bounded(args_json);
  if (!args) {
    const std::string& key = args.error().member;
    // With member "uiTheme" and command "set_ui_theme" the text starts "invalid args `uiTheme` for
    // command `set_ui_theme`: ".
    return Err(invalid_args_text(key.empty() ? "args" : key, command, args.error().message));
  }
  return InvokeBody::json(std::move(*args));
}

namespace detail {
void answer_exception(const Responder& responder, std::exception_ptr ep) {
  // A handler that throws still answers once, so the frontend's call ends.
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // If the handler had already answered before it threw, the responder ignores this rejection.
  responder.reject(serialize_coded_error(internal_error(what)));
}
}  // namespace detail

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  // The pointer aims into the table, so it must not be used after the table is gone.
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, _] : entries_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

void CommandTable::add(CommandEntry e) {
  // Copied first, because the next line moves `e` while the key and the error text still need the
  // name.
  std::string name = e.name;
  if (!entries_.emplace(name, std::move(e)).second) {
    throw std::logic_error("command registered twice: " + name);
  }
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app, Runtime& runtime)
    : table_(std::move(table)), app_(std::move(app)), runtime_(runtime) {}

bool Dispatcher::invoke_handler(Invocation& inv) {
  const CommandEntry* entry = table_->find(inv.command);
  if (!entry) return false;
  if (entry->mode == Mode::Sync) {
    entry->run_sync(std::move(inv), app_);
  } else {
    // The label comes from the entry, since `inv` is given away in the same statement.
    runtime_.spawn(entry->run_async(std::move(inv), app_), entry->name);
  }
  return true;
}

void Dispatcher::invoke(Invocation inv) {
  if (invoke_handler(inv)) return;
  // Reached only when nothing was moved out of `inv`, so its command and responder are still
  // usable.
  inv.responder.reject(not_found_text(inv.command));
}

}  // namespace kv::ipc

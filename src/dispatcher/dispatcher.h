// The single door from the frontend to the backend's commands.
//
//   ipc::Dispatcher d(table, app, runtime);
//   d.invoke({"get_ui_theme", ipc::InvokeBody::json({}), ipc::Responder(on_answer)});
//
// invoke_handler() answers sync commands before it returns and starts async
// ones as tasks on the runtime without waiting. It keeps no state and takes no
// lock; it may be called from any thread (the shell calls it on its main thread).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/command_table.h"
#include "dispatcher/invocation.h"
#include "runtime/runtime.h"

namespace kv::ipc {

// Reads the arguments of a page's call from their JSON text, with the nesting
// limit of every outside text (kJsonDepthLimit). A text that cannot be read
// gives the rejection the call answers: "invalid args `{}` for command `{}`: {}"
// with the top-level key being read ("args" when none) and the reader's text.
//
//   auto body = read_invoke_args("set_ui_theme", text);
//   if (!body) return responder.reject(body.error());
Result<InvokeBody, std::string> read_invoke_args(std::string_view command,
                                                 std::string_view args_json);

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app, Runtime& runtime);

  // True when the name is in the table (the invocation was moved from and will
  // be answered); false when it is not (the invocation is left as it was, unanswered).
  bool invoke_handler(Invocation& inv);
  // invoke_handler(), rejecting an unknown name with "Command {} not found".
  void invoke(Invocation inv);

  const CommandTable& table() const { return *table_; }
  const AppHandle& app() const { return app_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  AppHandle app_;
  Runtime& runtime_;
};

}  // namespace kv::ipc

#include "desktop/core_bridge.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/error.h"

namespace kv::platform {

void CoreCommands::invoke(const std::string& name, nlohmann::json args, ReplyFn done) {
  core_.invoke_async(name, ipc::InvokeBody::json(std::move(args)),
                     ipc::Responder([done = std::move(done)](ipc::Answer a) {
                       // The answer may carry outside texts: read back with the nesting limit.
                       // One that cannot be written at all (a text that is not UTF-8, say
                       // from a database row another program wrote) is rejected instead,
                       // so that the page's call still settles.
                       Result<nlohmann::json, JsonError> value = JsonError{};
                       try {
                         value = parse_json_bounded(a.value.dump());
                       } catch (const std::exception& e) {
                         value =
                             JsonError{fmt::format("the answer cannot be written: {}", e.what())};
                       }
                       if (!value) {
                         done(CommandReply::reject(nlohmann::json::parse(
                             serialize_coded_error_text(internal_error(value.error().message)))));
                         return;
                       }
                       done({a.resolved, std::move(*value)});
                     }));
}

void ShellEventSink::deliver(const std::string& event, const std::string& payload_json) {
  (void)shell_.emit_event_text(event, payload_json);
}

Result<void, std::string> ShellTrayView::set_item_text(std::string_view id,
                                                       const std::string& text) {
  Status s = shell_.set_tray_menu_item_text(std::string(id), text);
  if (!s) return Err(s.error().message());
  return {};
}

}  // namespace kv::platform

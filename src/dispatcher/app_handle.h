// The application handle that commands receive as their `app` parameter: the
// event channel to the windows, the registered module states and the shell's
// services (start at login, the tray's menu, ...). Copies share one context.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "dispatcher/state_registry.h"
#include "events/event_channel.h"

namespace kv::ipc {

struct AppContext {
  events::EventChannel events;
  StateRegistry states;    // module states, handed to commands by type
  StateRegistry services;  // the shell's services (platform seams)
};

class AppHandle {
 public:
  AppHandle() : ctx_(std::make_shared<AppContext>()) {}
  explicit AppHandle(std::shared_ptr<AppContext> ctx) : ctx_(std::move(ctx)) {}

  events::EventChannel& events() const { return ctx_->events; }
  StateRegistry& states() const { return ctx_->states; }
  StateRegistry& services() const { return ctx_->services; }

  // Sends the event to every window.
  Result<void, std::string> emit(std::string_view event,
                                 const nlohmann::ordered_json& payload) const {
    return ctx_->events.emit(event, payload);
  }

  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return ctx_->states.manage(std::move(state));
  }

 private:
  std::shared_ptr<AppContext> ctx_;
};

}  // namespace kv::ipc

/*
 * Signals that the model state changed; the null payload means listeners must fetch the new state
 * themselves.
 */
#include "model/model_events.h"

#include "base/log.h"

namespace kv::model {

void emit_model_state_changed(const ipc::AppHandle& app) {
  if (auto sent = app.emit(kStateChangedEvent, nullptr); !sent)
    KV_DEBUG("kestrovale_lib::model::progress",
             "[model][command] state_change_emit_failed detail={}", sent.error());
}

}  // namespace kv::model

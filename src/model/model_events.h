// The model list's change event: "model://state-changed" with a null payload,
// sent after a change of the ready models, the default model or the model root.
#pragma once

#include "dispatcher/app_handle.h"

namespace kv::model {

inline constexpr const char* kStateChangedEvent = "model://state-changed";

// A failed send is logged at Debug ("[model][command] state_change_emit_failed
// detail=...") and otherwise ignored.
void emit_model_state_changed(const ipc::AppHandle& app);

}  // namespace kv::model

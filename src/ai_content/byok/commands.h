// The provider commands of the settings page: get_ai_settings,
// set_default_ai_model, save_byok_provider, delete_byok_provider,
// delete_byok_api_key, reveal_byok_api_key, test_byok_connection,
// list_byok_models (asynchronous, with the ByokService as `state`) and
// list_byok_presets (synchronous). Failures answer {"code","message"} of a
// ByokError; an input with an unknown key is refused before anything runs.
#pragma once

namespace kv::ipc {
class CommandTable;
}

namespace kv::byok {

void register_byok_commands(ipc::CommandTable& table);

}  // namespace kv::byok

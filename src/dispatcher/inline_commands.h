// Commands the dispatcher answers itself: `track_event` hands a frontend usage
// event to the analytics service (an `analytics::Analytics` among the app's
// services; none: dropped) and always resolves null once both arguments were read.
#pragma once

namespace kv::ipc {
class CommandTable;
void register_inline_commands(CommandTable& table);
}  // namespace kv::ipc

// The task commands the window invokes; it follows the tasks afterwards
// through "transcription://task-event". Failures are answered as
// {"code", "message"}; log lines under kestrovale_lib::task::task_commands.
//
//   import_media {paths}        -> {"task_ids": [...]}   (folders and file URLs expanded)
//   list_active_tasks           -> [TaskSnapshot], oldest first
//   retry_task {taskId}         -> null
//   discard_task {taskId}       -> null
#pragma once

namespace kv::ipc {
class CommandTable;
}

namespace kv::task {

void register_task_commands(ipc::CommandTable& table);

}  // namespace kv::task

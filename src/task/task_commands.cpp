/*
 * Connects the window's task requests to the task state. Importing does the most work here: paths
 * are expanded on the blocking pool, each resulting file is paired with the general settings read
 * at that moment, and the batch goes to submit_tasks, whose ids become the answer. Listing,
 * retrying and discarding log the call and forward to the state or its table. The registration
 * function at the end ties the command and argument names to these coroutines.
 */
#include "task/task_commands.h"

#include "base/log.h"
#include "dispatcher/command_table.h"
#include "runtime/runtime.h"
#include "settings/settings_store.h"
#include "task/media_files.h"
#include "task/task_errors.h"
#include "task/task_service.h"

namespace kv::task {

namespace {

constexpr const char* kTarget = "kestrovale_lib::task::task_commands";

Task<Result<SubmitTasksResult>> import_media(std::vector<std::string> paths, ipc::AppHandle app,
                                             TaskModuleState& state) {
  // Taken before the lambda moves `paths` away, because the log line after the expansion still
  // reports it.
  const std::size_t given = paths.size();
  Result<std::vector<std::string>> expanded = std::vector<std::string>{};
  try {
    // A named local: GCC 12 destroys a lambda temporary inside co_await twice.
    auto job = [paths = std::move(paths)] { return expand_media_paths(paths); };
    // An exception leaving this await becomes 408900 with its text as detail, while an error
    // returned by the expansion keeps its own code.
    expanded = co_await spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return task_errors::task_operation_failed(e.what());
  }
  if (!expanded) co_return std::move(expanded).error();
  std::vector<std::string> files = std::move(*expanded);
  KV_INFO(kTarget, "[task][command] import_media paths={} files={}", given, files.size());
  // Answered here as 408008; passed on, the empty list would come back from submit_tasks as
  // 408001.
  if (files.empty()) co_return task_errors::unsupported_file();

  // Read once, so all files of one import share the same settings; without a settings state the
  // defaults of GeneralSettings apply.
  GeneralSettings general;
  if (auto* settings = app.states().get<SettingsModuleState>())
    general = co_await settings->manager().read_general_settings();
  std::vector<TaskInput> inputs;
  inputs.reserve(files.size());
  for (std::string& f : files) {
    TaskInput in;
    in.file_path = std::move(f);
    in.speaker_diarization_enabled = general.speaker_diarization_enabled;
    in.transcription_language = general.transcription_language;
    inputs.push_back(std::move(in));
  }
  auto ids = co_await state.submit_tasks(std::move(inputs), TaskSource::Gui);
  if (!ids) co_return std::move(ids).error();
  // Counts tasks, not given paths: one folder that expands to three files reports 3. An import
  // that submit_tasks ended with an error is not recorded.
  state.track_analytics_event(analytics::MediaImport{ids->size()});
  co_return SubmitTasksResult{std::move(*ids)};
}

Task<Result<std::vector<TaskSnapshot>>> list_active_tasks(TaskModuleState& state) {
  auto tasks = co_await state.tasks().list_tasks();
  KV_INFO(kTarget, "[task][command] list_active_tasks returned {}", tasks.size());
  co_return tasks;
}

Task<Status> retry_task(std::string task_id, TaskModuleState& state) {
  KV_INFO(kTarget, "[task][command] retry_task {}", log::cut(task_id));
  co_return co_await state.retry_task(std::move(task_id));
}

Task<Status> discard_task(std::string task_id, ipc::AppHandle app, TaskModuleState& state) {
  KV_INFO(kTarget, "[task][command] discard_task {}", log::cut(task_id));
  co_return co_await state.discard_task(std::move(task_id));
}

}  // namespace

void register_task_commands(ipc::CommandTable& t) {
  auto state = ipc::state<TaskModuleState>("state");
  t.async("import_media", &import_media, ipc::arg<std::vector<std::string>>("paths"),
          ipc::app_param(), state);
  t.async("list_active_tasks", &list_active_tasks, state);
  t.async("retry_task", &retry_task, ipc::arg<std::string>("taskId"), state);
  t.async("discard_task", &discard_task, ipc::arg<std::string>("taskId"), ipc::app_param(), state);
}

}  // namespace kv::task

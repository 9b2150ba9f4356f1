/*
 * Answers what a transcript page asks about its two AI documents and starts their runs. A state
 * answer joins the stored result with the run entry held in memory, both read while the document's
 * lock is held. A start puts a running entry in the table, gives the background run the same live
 * object that entry holds, and announces the task, so later state reads can take snapshots of the
 * run. The organised document and the scene document have separate locks and tables, so a run of
 * one does not stop the other from starting.
 */
#include "ai_content/commands/ai_content_commands.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "ai_content/byok/selection_arg.h"
#include "ai_content/service/organize_worker.h"
#include "ai_content/service/scene_generation.h"
#include "dispatcher/command_table.h"
#include "runtime/runtime.h"

namespace kv::ai_content {

namespace {

// Lets the page tell "nothing yet" from text by a null check: "" becomes null, while "a" stays a
// string.
nlohmann::ordered_json text_or_null(const std::string& s) {
  return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
}

// The keys both states share, from an entry of either table (or none).
template <class Entry>
nlohmann::ordered_json run_state_json(nlohmann::ordered_json current_result, const Entry* entry,
                                      bool with_progress) {
  // A null entry means no run is known: is_generating is false and the draft, thinking and error
  // are null, whatever the stored result is. A finished entry still in the table gives false too,
  // but keeps its error visible.
  nlohmann::ordered_json out;
  out["current_result"] = std::move(current_result);
  out["is_generating"] = entry && entry->running;
  // One snapshot serves the draft, the thinking and the progress, so the three belong together
  // even if the run moves on while the JSON is built.
  std::optional<LiveGeneration> live;
  if (entry) live = entry->live->snapshot();
  out["draft"] = live ? text_or_null(live->draft) : nullptr;
  out["thinking"] = live ? text_or_null(live->thinking) : nullptr;
  // For a scene the key is left out altogether; for the organised document it is present and null
  // until there is progress.
  if (with_progress) out["progress"] = live && live->progress ? to_json(*live->progress) : nullptr;
  out["error"] = entry && entry->error ? to_json(*entry->error) : nullptr;
  return out;
}

}  // namespace

nlohmann::ordered_json ai_content_state_json(const std::optional<AiResult>& stored,
                                             const GenerationEntry* entry) {
  // With nothing stored, current_result is an explicit null; the key is present in either case.
  return run_state_json(stored ? to_json(*stored) : nlohmann::ordered_json(nullptr), entry, true);
}

nlohmann::ordered_json ai_scene_state_json(const std::optional<AiSceneResult>& stored,
                                           const SceneGenerationEntry* entry) {
  return run_state_json(stored ? to_json(*stored) : nlohmann::ordered_json(nullptr), entry, false);
}

Task<Result<nlohmann::ordered_json>> get_ai_content_state(AiContentService& service,
                                                          std::string task_id) {
  // Held until the answer is built, because the JSON is read through a pointer into the entries
  // table, which a start may erase or replace under this same lock.
  auto guard = co_await service.organize_lock().lock();
  auto stored = co_await service.results().load_ai_result(task_id);
  if (!stored) co_return to_coded_error(stored.error());
  const auto& entries = service.organize_entries();
  const auto it = entries.find(task_id);
  co_return ai_content_state_json(*stored, it == entries.end() ? nullptr : &it->second);
}

Task<Result<nlohmann::ordered_json>> start_ai_generation(AiContentService& service,
                                                         std::string task_id,
                                                         ModelSelection selection,
                                                         std::string speaker_label) {
  // Taken before the wait for the lock, so the time handed to the run includes that wait and the
  // loading of the stored result.
  const auto started_at = std::chrono::steady_clock::now();
  // These outlive the locked block below: they are filled under the lock and moved into the run
  // after it is released.
  std::shared_ptr<SharedLiveGeneration> live;
  std::optional<OrganizeJob> saved_job;
  ResolvedSelection resolved;
  nlohmann::ordered_json answer;
  {
    auto guard = co_await service.organize_lock().lock();
    auto stored = co_await service.results().load_ai_result(task_id);
    if (!stored) co_return to_coded_error(stored.error());
    // The answer comes from a fresh entry, not from the one in the table. A caller who meets a run
    // already going therefore gets is_generating true without that run's text so far, which
    // get_ai_content_state delivers.
    GenerationEntry shown;
    shown.running = true;
    answer = ai_content_state_json(*stored, &shown);
    auto& entries = service.organize_entries();
    auto it = entries.find(task_id);
    if (it != entries.end() && it->second.running) co_return answer;  // one run per task
    // Checked only after the running test, so a second start during a run is answered normally
    // whatever its selection. A refusal here leaves the old entry, with its error and saved job,
    // as it was.
    auto r = resolve_selection(selection);
    if (!r) co_return to_coded_error(r.error());
    resolved = std::move(*r);
    if (it != entries.end()) {
      // The saved job must leave the old entry before the erase destroys it; the new run receives
      // it. Erasing also matters for the emplace below, which would not replace an existing entry.
      saved_job = std::move(it->second.saved_job);
      entries.erase(it);
    }
    GenerationEntry entry;
    entry.running = true;
    // Copied before the entry is moved into the table, so that the table and the run share one
    // live object.
    live = entry.live;
    entries.emplace(task_id, std::move(entry));
  }
  // Announced after the lock is released and with the entry in place, so a page that asks for the
  // state in response finds the run.
  service.notify(task_id);
  // The run outlives this call, which has only a reference to the service, so the run gets shared
  // ownership.
  auto self = service.shared_from_this();
  // Read in a statement of its own because resolved is moved away below. The order in which call
  // arguments are evaluated is not fixed, which is also why task_id and self are copied there, not
  // moved.
  std::pair<std::string, std::string> ids = selection_strings(resolved);
  kv::spawn(run_ai_generation(
                task_id, std::move(ids.first), std::move(ids.second), started_at,
                organize_and_classify(task_id, std::move(resolved), std::move(speaker_label),
                                      std::move(saved_job), self, std::move(live)),
                self),
            "ai_generation");
  co_return answer;
}

Task<Result<nlohmann::ordered_json>> get_ai_scene_state(AiContentService& service,
                                                        std::string task_id) {
  auto guard = co_await service.scene_lock().lock();
  auto stored = co_await service.results().load_scene_result(task_id);
  if (!stored) co_return to_coded_error(stored.error());
  const auto& entries = service.scene_entries();
  const auto it = entries.find(task_id);
  co_return ai_scene_state_json(*stored, it == entries.end() ? nullptr : &it->second);
}

Task<Result<nlohmann::ordered_json>> start_ai_scene_generation(AiContentService& service,
                                                               std::string task_id,
                                                               ModelSelection selection) {
  // Checked ahead of the running test, so here a bad selection is refused even while a run is
  // going, unlike in start_ai_generation.
  auto resolved = resolve_selection(selection);
  if (!resolved) co_return to_coded_error(resolved.error());
  {
    auto guard = co_await service.scene_lock().lock();
    auto& entries = service.scene_entries();
    auto it = entries.find(task_id);
    // A finished entry does not block a new run; only a running one does, and then the block
    // changes nothing.
    if (it == entries.end() || !it->second.running) {
      auto source = co_await service.results().load_scene_source(task_id);
      if (!source) co_return to_coded_error(source.error());
      // Either no source is stored or it has no scene. Both returns come before the table is
      // touched, so a failed start keeps the earlier entry and its error.
      if (!*source || !(*source)->scene) co_return to_coded_error(AiContentError::SceneUnavailable);
      SceneGenerationEntry entry;
      entry.running = true;
      std::shared_ptr<SharedLiveGeneration> live = entry.live;
      // Replaces a finished entry together with its error; no saved job is carried over for
      // scenes.
      entries.insert_or_assign(task_id, std::move(entry));
      spawn_scene_generation(service.shared_from_this(), task_id, std::move(*resolved),
                             *(*source)->scene, std::move((*source)->conversation),
                             (*source)->generated_at_ms, std::move(live));
    }
  }
  // The block above must have ended by now, since get_ai_scene_state takes the scene lock again.
  service.notify(task_id);
  // Unlike the organised start, this answer is read back from the table, so it can already hold
  // text of a run that was going before.
  co_return co_await get_ai_scene_state(service, std::move(task_id));
}

namespace {

// These adapters take the service last, in the order the registration below lists the arguments,
// and move the strings on.
Task<Result<nlohmann::ordered_json>> get_ai_content_state_command(std::string task_id,
                                                                  AiContentService& state) {
  co_return co_await get_ai_content_state(state, std::move(task_id));
}

Task<Result<nlohmann::ordered_json>> start_ai_generation_command(std::string task_id,
                                                                 ModelSelection selection,
                                                                 std::string speaker_label,
                                                                 AiContentService& state) {
  co_return co_await start_ai_generation(state, std::move(task_id), std::move(selection),
                                         std::move(speaker_label));
}

Task<Result<nlohmann::ordered_json>> get_ai_scene_state_command(std::string task_id,
                                                                AiContentService& state) {
  co_return co_await get_ai_scene_state(state, std::move(task_id));
}

Task<Result<nlohmann::ordered_json>> start_ai_scene_generation_command(std::string task_id,
                                                                       ModelSelection selection,
                                                                       AiContentService& state) {
  co_return co_await start_ai_scene_generation(state, std::move(task_id), std::move(selection));
}

}  // namespace

void register_ai_content_commands(ipc::CommandTable& t) {
  // Each argument list must match its handler's parameters in order and type. The quoted names are
  // the keys the caller sends, so renaming one breaks the page without a compile error here.
  const auto state = ipc::state<AiContentService>("state");
  t.async("get_ai_content_state", &get_ai_content_state_command, ipc::arg<std::string>("taskId"),
          state);
  t.async("start_ai_generation", &start_ai_generation_command, ipc::arg<std::string>("taskId"),
          ipc::arg<ModelSelection>("selection"), ipc::arg<std::string>("speakerLabel"), state);
  t.async("get_ai_scene_state", &get_ai_scene_state_command, ipc::arg<std::string>("taskId"),
          state);
  t.async("start_ai_scene_generation", &start_ai_scene_generation_command,
          ipc::arg<std::string>("taskId"), ipc::arg<ModelSelection>("selection"), state);
}

}  // namespace kv::ai_content

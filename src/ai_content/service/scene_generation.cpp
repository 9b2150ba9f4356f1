/*
 * Streams the provider's answer to one scene request into the live feed and saves it as the task's
 * scene result. spawn_scene_generation builds the worker task and hands it to the supervisor,
 * which awaits it, so that returned errors and exceptions end in the same place. The scene entry
 * is changed here only under the scene lock, and the notification follows once that lock is
 * released.
 */
#include "ai_content/service/scene_generation.h"

#include <algorithm>

#include "ai_content/organize/organize.h"
#include "ai_content/organize/organize_texts.h"
#include "base/clock.h"
#include "base/log.h"
#include "runtime/runtime.h"

namespace kv::ai_content {

// Each failing step returns its error at once, so nothing is saved unless the whole answer
// arrived. The parameters are taken by value: the coroutine may still be running when its caller
// has returned, and its frame must own them.
Task<std::optional<CodedError>> generate_scene(std::string task_id, ResolvedSelection selection,
                                               std::vector<ChatMessage> messages, Scene scene,
                                               std::int64_t source_generated_at_ms,
                                               std::shared_ptr<AiContentService> service,
                                               std::shared_ptr<SharedLiveGeneration> live) {
  // Checked first, so that a scene without a request text ends before a provider is resolved.
  std::optional<std::string> request = scene_request_text(scene);
  if (!request) co_return to_coded_error(AiContentError::SceneUnavailable);

  auto resolved = co_await service->resolve_chat_provider(task_id, selection);
  if (!resolved) co_return std::move(resolved).error();
  std::unique_ptr<ChatProvider> provider = std::move(*resolved);

  // The stored dialogue itself is left as it is; only this request grows.
  messages.push_back({ChatRole::User, std::move(*request)});

  // The feed and its sink live in the coroutine frame and so outlast the suspended stream_chat
  // call that uses them.
  LiveGenerationSink feed(live, service->notifier(), task_id, service->monotonic_now());
  const ChatSink sink = feed.chat_sink();
  set_progress(feed, {std::nullopt, {}, {}, false, false});
  auto answer = co_await provider->stream_chat(std::move(messages),
                                               purpose_number(RequestPurpose::Standard), sink);
  if (!answer) co_return std::move(answer).error();

  // A system clock set before 1970 gives a negative time; it is stored as 0.
  const std::int64_t generated_at_ms = std::max<std::int64_t>(0, clock::now_ms());
  // Named, not a braced temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  AiAuthor author{provider_kind(selection), answer->model, answer->byok_provider_id,
                  answer->byok_provider_name};
  auto saved = co_await service->results().save_scene_result(
      task_id, scene, std::move(answer->text), std::move(author), generated_at_ms,
      source_generated_at_ms);
  if (!saved) co_return to_coded_error(saved.error());
  // A save can report no error and still yield 0; that counts as a failure, so the supervisor
  // keeps an error entry instead of erasing it.
  if (*saved == 0) co_return to_coded_error(AiContentError::RecordNotFound);
  co_return std::nullopt;
}

Task<void> run_scene_generation(std::string task_id, Scene scene,
                                std::chrono::steady_clock::time_point started_at,
                                Task<std::optional<CodedError>> worker,
                                std::shared_ptr<AiContentService> service) {
  std::optional<CodedError> failure;
  try {
    failure = co_await std::move(worker);
  } catch (...) {
    // Without this catch an exception would skip the block below and leave the entry marked as
    // running.
    failure = to_coded_error(AiContentError::Interrupted);
  }
  {
    auto guard = co_await service->scene_lock().lock();
    auto& entries = service->scene_entries();
    if (failure) {
      KV_WARN(kSceneLogTarget,
              "[ai][service] scene_failed task_id={} scene={} elapsed_ms={} code={}", task_id,
              scene_name(scene), clock::elapsed_ms(started_at), failure->code());
      // A fresh entry replaces the old one whole, so nothing of the finished run's state is
      // carried over.
      SceneGenerationEntry failed;
      failed.error = ai_error_info(*failure);
      failed.running = false;
      entries[task_id] = std::move(failed);
    } else {
      entries.erase(task_id);
      KV_INFO(kSceneLogTarget, "[ai][service] scene_completed task_id={} scene={} elapsed_ms={}",
              task_id, scene_name(scene), clock::elapsed_ms(started_at));
    }
  }
  // Comes after the entry is updated and the guard is gone, so whoever reacts finds the final
  // state and notify does not run with the lock held.
  service->notify(task_id);
}

void spawn_scene_generation(std::shared_ptr<AiContentService> service, std::string task_id,
                            ResolvedSelection selection, Scene scene,
                            std::vector<ChatMessage> conversation,
                            std::int64_t source_generated_at_ms,
                            std::shared_ptr<SharedLiveGeneration> live) {
  const auto started_at = std::chrono::steady_clock::now();
  // task_id and service are copied here because the supervisor needs them too. The worker is built
  // in its own statement: inside the call below, the moves of those two could be evaluated before
  // the copies.
  auto worker = generate_scene(task_id, std::move(selection), std::move(conversation), scene,
                               source_generated_at_ms, service, std::move(live));
  kv::spawn(run_scene_generation(std::move(task_id), scene, started_at, std::move(worker),
                                 std::move(service)),
            "ai_scene_generation");
}

}  // namespace kv::ai_content

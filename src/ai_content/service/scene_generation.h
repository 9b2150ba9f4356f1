// One scene run: the document of the scene a transcript was classified as
// (minutes, an interview review, revision notes, interview key points or memo
// points). It continues the stored organise dialogue with one more user
// message, the scene prompt and the layout rules, so that the provider can
// reuse the prefix it has already seen, and stores the answer as the task's
// scene document. The supervisor awaits the worker and records its end in the
// task's scene entry.
//
//   service->scene_entries()[id] = {.running = true};              // under the scene lock
//   spawn_scene_generation(service, id, selection, scene, source->conversation,
//                          source->generated_at_ms, entry.live);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_content/organize/scene.h"
#include "ai_content/service/ai_content_service.h"
#include "base/error.h"
#include "runtime/task.h"

namespace kv::ai_content {

inline constexpr const char* kSceneLogTarget = "kestrovale_lib::ai_content::service::scene";

// None when the document was saved. `source_generated_at_ms` stamps which
// organised document it was made from.
Task<std::optional<CodedError>> generate_scene(std::string task_id, ResolvedSelection selection,
                                               std::vector<ChatMessage> messages, Scene scene,
                                               std::int64_t source_generated_at_ms,
                                               std::shared_ptr<AiContentService> service,
                                               std::shared_ptr<SharedLiveGeneration> live);

// Awaits `worker` (an exception escaping it is Interrupted) and records the
// end in the task's scene entry: removed after a success, kept with the error
// after a failure. Then announces the change.
Task<void> run_scene_generation(std::string task_id, Scene scene,
                                std::chrono::steady_clock::time_point started_at,
                                Task<std::optional<CodedError>> worker,
                                std::shared_ptr<AiContentService> service);

// Starts the worker and its supervisor in the background; returns at once.
void spawn_scene_generation(std::shared_ptr<AiContentService> service, std::string task_id,
                            ResolvedSelection selection, Scene scene,
                            std::vector<ChatMessage> conversation,
                            std::int64_t source_generated_at_ms,
                            std::shared_ptr<SharedLiveGeneration> live);

}  // namespace kv::ai_content

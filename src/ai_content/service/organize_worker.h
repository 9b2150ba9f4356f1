// One organise run: the worker turns a stored transcript into the organised
// document in one or more rounds with the selected provider, saves it, then
// asks in one more round which scene the recording is and stores the scene
// with the whole dialogue. The supervisor awaits the worker and records its
// end in the task's entry.
//
//   service->organize_entries()[id] = {.running = true};           // under the lock
//   spawn(run_ai_generation(id, provider_id, model, now, organize_and_classify(...), service));
//
// A run that fails keeps the rounds it finished (the entry's saved_job); the
// next run with the same lines, selection and provider fingerprint goes on
// after them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ai_content/organize/organize.h"
#include "ai_content/service/ai_content_service.h"
#include "base/error.h"
#include "runtime/task.h"

namespace kv::ai_content {

struct WorkerOutcome {
  std::optional<OrganizeJob> job;     // the job at the end of the run, if there was one
  std::optional<CodedError> failure;  // none: the document was saved
};

Task<WorkerOutcome> organize_and_classify(std::string task_id, ResolvedSelection selection,
                                          std::string speaker_label,
                                          std::optional<OrganizeJob> saved_job,
                                          std::shared_ptr<AiContentService> service,
                                          std::shared_ptr<SharedLiveGeneration> live);

// Awaits `worker`; an exception escaping it is Interrupted (and drops the job).
Task<void> run_ai_generation(std::string task_id, std::string provider_id, std::string model,
                             std::chrono::steady_clock::time_point started_at,
                             Task<WorkerOutcome> worker, std::shared_ptr<AiContentService> service);

}  // namespace kv::ai_content

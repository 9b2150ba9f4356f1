/*
 * Runs one organise generation from transcript to stored document, then records how it ended.
 * organize_and_classify asks the model round by round, saves the joined document and then tries to
 * classify its scene. run_ai_generation awaits that work, updates the task's entry under the
 * organise lock and notifies. A failure before the document is saved carries the job along, so a
 * later run can continue from its finished rounds.
 */
#include "ai_content/service/organize_worker.h"

#include <algorithm>

#include "ai_content/organize/organize_texts.h"
#include "ai_content/organize/scene.h"
#include "ai_content/repository/ai_results_repository.h"
#include "base/clock.h"
#include "base/log.h"

namespace kv::ai_content {

namespace {

// A clock set before 1970 yields 0 instead of a negative time.
std::int64_t generated_now_ms() { return std::max<std::int64_t>(0, clock::now_ms()); }

CodedError coded(AiContentError e) { return to_coded_error(e); }

}  // namespace

Task<WorkerOutcome> organize_and_classify(std::string task_id, ResolvedSelection selection,
                                          std::string speaker_label,
                                          std::optional<OrganizeJob> saved_job,
                                          std::shared_ptr<AiContentService> service,
                                          std::shared_ptr<SharedLiveGeneration> live) {
  // Until the job is settled a failure hands the saved job back unchanged.
  auto fail_early = [&](CodedError e) { return WorkerOutcome{std::move(saved_job), std::move(e)}; };

  // The outer result reports a failed read, the inner optional a transcript that does not exist;
  // each has its own error.
  auto transcript = co_await service->history().get_result(task_id);
  if (!transcript) co_return fail_early(coded(AiContentError::SourceReadFailed));
  if (!*transcript) co_return fail_early(coded(AiContentError::RecordNotFound));
  auto lines = build_transcript_lines((*transcript)->segments, speaker_label);
  if (!lines) co_return fail_early(coded(lines.error()));

  auto resolved = co_await service->resolve_chat_provider(task_id, selection);
  if (!resolved) co_return fail_early(std::move(resolved).error());
  std::unique_ptr<ChatProvider> provider = std::move(*resolved);

  // No structured bindings in coroutines: GCC 12 does not keep them in the frame.
  const std::pair<std::string, std::string> ids = selection_strings(selection);
  const std::string& provider_id = ids.first;
  const std::string& model_id = ids.second;
  std::string fingerprint = provider->fingerprint();
  OrganizeJob job;
  // Finished rounds are reused only if the transcript lines, both ids and the provider's
  // fingerprint are all unchanged. Otherwise the new document would mix answers to different input
  // or from different models, so the rounds start over.
  if (saved_job && lines_equal(saved_job->lines, *lines) && saved_job->provider_id == provider_id &&
      saved_job->model_id == model_id && saved_job->fingerprint == fingerprint) {
    job = std::move(*saved_job);
  } else {
    if (saved_job) KV_INFO(kServiceLogTarget, "[ai][service] restart_rounds task_id={}", task_id);
    job = new_organize_job(std::move(*lines), provider_id, model_id, fingerprint);
  }
  // The job is settled now, so fail_early must not be used below this point; later exits return
  // `job` instead.
  saved_job.reset();

  // Lives in the coroutine frame until the run ends, which keeps the pointer inside `sink` valid
  // across every await.
  LiveGenerationSink feed(live, service->notifier(), task_id, service->monotonic_now());
  const ChatSink sink = feed.chat_sink();

  // The job itself holds the position: each accepted answer moves next_round on. If the third
  // section fails, the returned job still has the first two answers and the failed round is not
  // among them.
  while (auto round = next_round(job)) {
    KV_INFO(kServiceLogTarget, "[ai][service] round_started task_id={} progress={} messages={}",
            task_id, debug_form(round->progress), round->messages.size());
    // The draft starts with the finished sections and a blank line, so the streamed text continues
    // below them. An outline is not part of the document, so its text is suppressed.
    std::string base = join_sections(job);
    if (!job.answers.empty()) base += "\n\n";
    const bool outlining = round->progress.stage == GenerationProgress::Stage::Outlining;
    set_progress(feed, {round->progress, std::move(base), {}, outlining, false});
    auto answer = co_await provider->stream_chat(std::move(round->messages),
                                                 purpose_number(round->purpose), sink);
    if (!answer) co_return WorkerOutcome{std::move(job), std::move(answer).error()};
    if (auto ok = accept_round_output(job, std::move(*answer)); !ok)
      co_return WorkerOutcome{std::move(job), coded(ok.error())};
  }

  auto doc = finish_organize_job(job);
  if (!doc) co_return WorkerOutcome{std::move(job), coded(doc.error())};
  // Read once and used for both the save and the classification, because the classification is
  // written only to the row still carrying this time.
  const std::int64_t generated_at_ms = generated_now_ms();
  // Named, not a braced temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  AiAuthor author{provider_kind(selection), doc->model, doc->byok_provider_id,
                  doc->byok_provider_name};
  auto saved = co_await service->results().save_ai_result(task_id, doc->markdown, std::move(author),
                                                          generated_at_ms);
  if (!saved) co_return WorkerOutcome{std::move(job), coded(saved.error())};
  // No row written means the transcript was deleted while the model was working.
  if (*saved == 0) co_return WorkerOutcome{std::move(job), coded(AiContentError::RecordNotFound)};

  // From here on the run has succeeded; the classification only adds to it.
  std::vector<ChatMessage> messages =
      build_conversation(job, job.answers.size() + (job.outline ? 1 : 0));
  messages.push_back({ChatRole::User, std::string(kClassifyPrompt)});
  set_progress(feed, {GenerationProgress{GenerationProgress::Stage::Classifying},
                      join_sections(job),
                      {},
                      true,
                      false});
  // `messages` is not moved here, because the reply is appended to it below and the full dialogue
  // may be stored.
  auto answer =
      co_await provider->stream_chat(messages, purpose_number(RequestPurpose::Light), sink);
  if (!answer) {
    KV_WARN(kServiceLogTarget, "[ai][service] classify_failed task_id={} code={}", task_id,
            answer.error().code());
    // The document is already stored, so a failed classification still counts as success and
    // leaves it without a scene.
    co_return WorkerOutcome{std::move(job), std::nullopt};
  }
  // The scene must be read before the next statement moves the text away.
  const Scene scene = parse_scene(answer->text);
  messages.push_back({ChatRole::Assistant, std::move(answer->text)});
  std::optional<std::string> conversation;
  // For Other no dialogue is stored, so load_scene_source later finds nothing to continue from.
  if (scene != Scene::Other) conversation = conversation_json(messages);
  auto stored = co_await service->results().save_scene_classification(
      task_id, generated_at_ms, scene, std::move(conversation));
  if (stored)
    KV_INFO(kServiceLogTarget, "[ai][service] classified task_id={} scene={}", task_id,
            scene_name(scene));
  else
    KV_WARN(kServiceLogTarget, "[ai][service] classify_save_failed task_id={} code={}", task_id,
            ai_content_error_code(AiContentError::SaveFailed));
  co_return WorkerOutcome{std::move(job), std::nullopt};
}

Task<void> run_ai_generation(std::string task_id, std::string provider_id, std::string model,
                             std::chrono::steady_clock::time_point started_at,
                             Task<WorkerOutcome> worker,
                             std::shared_ptr<AiContentService> service) {
  WorkerOutcome outcome;
  try {
    outcome = co_await std::move(worker);
  } catch (...) {
    // The saved job was handed to the worker, so after an exception there is none to keep and the
    // next run starts from the first round.
    outcome = {std::nullopt, coded(AiContentError::Interrupted)};
  }
  {
    // The guard's block ends before the notification, so the lock is free and the entry already
    // updated when the notifier runs.
    auto guard = co_await service->organize_lock().lock();
    auto& entries = service->organize_entries();
    if (outcome.failure) {
      KV_WARN(kServiceLogTarget,
              "[ai][service] failed task_id={} provider_id={} model={} elapsed_ms={} code={}",
              task_id, log::cut(provider_id), log::cut(model), clock::elapsed_ms(started_at),
              outcome.failure->code());
      // A new entry replaces the old one whole, which also gives it an empty live state instead of
      // the failed run's draft.
      GenerationEntry failed;
      failed.error = ai_error_info(*outcome.failure);
      failed.saved_job = std::move(outcome.job);
      failed.running = false;
      entries[task_id] = std::move(failed);
    } else {
      // Success leaves no entry behind; the result is then in the repository.
      entries.erase(task_id);
      KV_INFO(kServiceLogTarget,
              "[ai][service] completed task_id={} provider_id={} model={} elapsed_ms={}", task_id,
              log::cut(provider_id), log::cut(model), clock::elapsed_ms(started_at));
    }
  }
  service->notify(task_id);
}

}  // namespace kv::ai_content

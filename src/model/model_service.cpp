/*
 * Answers whether the speech models on disk can be used, and loads the default one. The readiness
 * check, the model list and both loads go through verify_model_repository, which checks one
 * repository under the repository permit. resolve_default_model turns the settings into resources
 * once those checks pass, and build_default_model feeds them to RecognitionPipelineBuilder. When
 * an engine blames the model files, the build marks their repositories in distrusted_, which makes
 * the next verification stricter, while reverified_ remembers what a strict check has already
 * proved. distrusted_mu_ guards both containers.
 */
#include "model/model_service.h"

#include <map>

#include "base/log.h"
#include "http/http_client.h"
#include "model/model_error.h"
#include "model/repository_job.h"
#include "model/transcriber_slot.h"
#include "model/validation.h"
#include "runtime/runtime.h"
#include "transcribe_core/speaker_diarization/campplus.h"

namespace kv::model {
namespace fs = std::filesystem;
namespace {

// NotVerified must stay 0: a std::map lookup with operator[] value-initialises a name it does not
// hold, which then reads as not verified.
enum class RepositoryStatus { NotVerified = 0, Verified = 1, CheckFailed = 2 };

// Tells the errors that build_model_state shows as a flag on one model from those that end the
// whole list.
bool is_check_failure(const CodedError& e) {
  return e.is(codes::kDirectoryAccessDenied) || e.is(codes::kOperationFailed);
}

}  // namespace

// ordered_json writes keys in insertion order, so the order of these assignments is the order of
// the output; the plain json type would sort them by name.
nlohmann::ordered_json model_info_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["files_ready"] = m.files_ready;
  j["check_failed"] = m.check_failed;
  j["download_available"] = m.download_available;
  j["ready"] = m.ready;
  j["is_default"] = m.is_default;
  return j;
}

nlohmann::ordered_json model_state_json(const ModelState& s) {
  nlohmann::ordered_json j;
  j["model_root"] = s.model_root;
  j["default_asr_model_id"] = s.default_asr_model_id;
  j["default_model_ready"] = s.default_model_ready;
  // Made as an array up front so that an empty model list is written as [] and not as null.
  auto models = nlohmann::ordered_json::array();
  for (const auto& m : s.models) models.push_back(model_info_json(m));
  j["models"] = std::move(models);
  return j;
}

nlohmann::ordered_json default_model_check_json(const DefaultModelCheck& c) {
  nlohmann::ordered_json j;
  j["ready"] = c.ready;
  j["download_available"] = c.download_available;
  j["model_root"] = c.model_root;
  j["default_asr_model_id"] = c.default_asr_model_id;
  return j;
}

// A kind that reaches no add call gives an empty list, as the three Paraformer kinds do. The
// switch has no default, so a new kind also gives an empty list until it gets a case here.
std::vector<std::string> model_languages(ModelKind kind) {
  std::vector<std::string> out;
  auto add_all_but = [&](std::optional<TranscribeLanguage> skip) {
    // Casting the index needs the enum values to run from 0 to kTranscribeLanguageCount - 1
    // without gaps; their numeric order is also the order of the codes returned.
    for (int i = 0; i < kTranscribeLanguageCount; ++i) {
      auto l = static_cast<TranscribeLanguage>(i);
      if (skip && l == *skip) continue;
      out.emplace_back(transcribe_language_text(l));
    }
  };
  switch (kind) {
    case ModelKind::ParaformerChinese:
    case ModelKind::ParaformerEnglish:
    case ModelKind::ParaformerContextual:
      break;
    case ModelKind::SenseVoice:
      for (auto l : {TranscribeLanguage::Auto, TranscribeLanguage::Zh, TranscribeLanguage::En,
                     TranscribeLanguage::Yue, TranscribeLanguage::Ja, TranscribeLanguage::Ko})
        out.emplace_back(transcribe_language_text(l));
      break;
    case ModelKind::WhisperSmall:
      add_all_but(TranscribeLanguage::Yue);
      break;
    case ModelKind::Qwen3Asr:
    case ModelKind::WhisperLargeV3Turbo:
      add_all_but(std::nullopt);
      break;
  }
  return out;
}

// The downloader is built from the member client_, since the parameter has been moved from by
// then. That works because the class declares client_ before downloader_, and members are
// initialised in declaration order.
ModelService::ModelService(SettingsModuleState settings, std::optional<fs::path> shipped_models,
                           Catalogue catalogue, std::shared_ptr<http::Client> client,
                           DownloaderOptions downloader_options)
    : settings_(std::move(settings)),
      shipped_models_(std::move(shipped_models)),
      repository_lock_(std::make_shared<AsyncMutex>()),
      client_(std::move(client)),
      catalogue_(std::move(catalogue)),
      downloader_(client_, downloader_options) {}

void ModelService::close_client() {
  if (client_) client_->close();
}

// An unmarked repository takes the short path through verify_repository_task. A marked one runs
// the job below, which either reuses an earlier forced result or hashes everything, and then
// clears the mark. An unknown name fails before the permit is awaited.
Task<Result<bool>> ModelService::verify_model_repository(fs::path model_root, std::string name) {
  auto repo = catalogue_.find_repository(name);
  if (!repo) co_return repo.error();
  auto permit = co_await repository_lock_->lock();
  bool distrusted;
  std::optional<RepositoryFingerprints> last_valid;
  {
    // The block ends this lock before the next co_await, so a thread's mutex is not held while the
    // coroutine is suspended. last_valid is filled only when the repository is both marked and has
    // been proved valid by a forced check before.
    std::lock_guard lock(distrusted_mu_);
    distrusted = distrusted_.count(name) > 0;
    if (auto it = reverified_.find(name); distrusted && it != reverified_.end())
      last_valid = it->second;
  }
  if (!distrusted)
    co_return co_await verify_repository_task(std::move(model_root), std::move(*repo),
                                              /*force=*/false, std::move(permit));

  struct Check {
    bool valid = false;
    bool forced = false;
    RepositoryFingerprints fingerprints;  // after a forced check that found it valid
  };
  // Runs on the blocking pool, so it owns its root, repository and fingerprints and touches no
  // member of the service; the shared containers are updated after it has returned.
  auto job = [root = std::move(model_root), repo = std::move(*repo),
              last_valid = std::move(last_valid)]() -> Result<Check> {
    Check check;
    if (last_valid) {
      auto now = repository_fingerprints(root, repo);
      if (!now) return now.error();
      // The bytes a forced check proved are still in place: the records vouch
      // for them again, and a changed file is hashed through them as usual.
      if (*now == *last_valid) {
        // check.forced stays false on this path, so the stored fingerprints are left as they are.
        auto ok = verify_repository(root, repo, /*force=*/false);
        if (!ok) return ok.error();
        check.valid = *ok;
        return check;
      }
    }
    // Reached when no forced check has succeeded yet, or when the fingerprints differ from the
    // stored ones.
    auto ok = verify_repository(root, repo, /*force=*/true);
    if (!ok) return ok.error();
    check.valid = *ok;
    check.forced = true;
    if (check.valid) {
      // Still under the permit. If the fingerprints cannot be read, the whole check fails, even
      // though the hashing succeeded.
      auto now = repository_fingerprints(root, repo);
      if (!now) return now.error();
      check.fingerprints = std::move(*now);
    }
    return check;
  };
  auto checked = co_await run_repository_job<Check>(std::move(permit), std::move(job));
  // Returning here leaves the mark in place, so a check that could not finish is tried again as a
  // distrusted one.
  if (!checked) co_return checked.error();
  if (checked->forced) {
    KV_INFO(kSlotTarget, "[model][service] reverified repository={} valid={}", name,
            checked->valid);
  } else {
    KV_INFO(kSlotTarget,
            "[model][service] reverify_skipped repository={} reason=unchanged_since_reverified "
            "valid={}",
            name, checked->valid);
  }
  std::lock_guard lock(distrusted_mu_);
  // The mark goes whatever the verdict was, valid or not. Only a forced and valid check replaces
  // the fingerprints; an invalid one leaves any earlier entry alone.
  distrusted_.erase(name);
  if (checked->forced && checked->valid) reverified_[name] = std::move(checked->fingerprints);
  co_return checked->valid;
}

// Marks are kept by repository name, so a repository shared by two models becomes distrusted for
// both. reverified_ is not touched, which lets the next check compare fingerprints before it
// decides to hash.
void ModelService::distrust_repositories(const ModelSpec& model) {
  std::lock_guard lock(distrusted_mu_);
  for (const auto& name : Catalogue::required_repositories(model)) distrusted_.insert(name);
}

// The permit is taken afresh for each repository, so another repository job may run between two
// checks. A model that requires no repository counts as ready.
Task<Result<bool>> ModelService::check_model_ready(ModelSettings settings, ModelSpec model) {
  for (const auto& name : Catalogue::required_repositories(model)) {
    auto ok = co_await verify_model_repository(settings.model_root, name);
    if (!ok) co_return ok.error();
    if (!*ok) co_return false;
  }
  co_return true;
}

Task<Result<ModelState>> ModelService::build_model_state() {
  const ModelSettings settings = co_await settings_->read_model_settings();
  // Results by repository name, for this call only. A failed check is stored too, so a shared
  // repository that cannot be read is not tried again for the next model.
  std::map<std::string, RepositoryStatus> statuses;
  ModelState state;
  state.model_root = settings.model_root;
  state.default_asr_model_id = settings.default_asr_model_id;
  for (const auto& model : catalogue_.models()) {
    if (model.id == kHiddenContextualModel) continue;
    ModelInfo info;
    info.id = model.id;
    info.name = model.display_name;
    info.description = model.description;
    bool all_verified = true, any_failed = false;
    const auto required = Catalogue::required_repositories(model);
    // Goes through all the repositories even after one is not verified, because any_failed needs
    // every status. With one Verified and one CheckFailed, ready is false and check_failed is
    // true.
    for (const auto& name : required) {
      auto it = statuses.find(name);
      if (it == statuses.end()) {
        auto ok = co_await verify_model_repository(settings.model_root, name);
        RepositoryStatus status;
        if (ok) {
          status = *ok ? RepositoryStatus::Verified : RepositoryStatus::NotVerified;
        } else if (is_check_failure(ok.error())) {
          status = RepositoryStatus::CheckFailed;
        } else {
          // Any other error ends the whole answer instead of marking one model.
          co_return ok.error();
        }
        it = statuses.emplace(name, status).first;
      }
      all_verified = all_verified && it->second == RepositoryStatus::Verified;
      any_failed = any_failed || it->second == RepositoryStatus::CheckFailed;
    }
    info.ready = all_verified;
    info.check_failed = any_failed;
    // Looks at the model's own repository alone, while ready needs all the required ones: if its
    // own is verified and a shared one is not, files_ready is true and ready is false.
    info.files_ready = statuses[model.repository] == RepositoryStatus::Verified;
    info.is_default = model.id == settings.default_asr_model_id;
    info.download_available = true;
    state.models.push_back(std::move(info));
  }
  bool found = false;
  for (const auto& m : state.models) {
    if (m.is_default) {
      state.default_model_ready = m.ready;
      found = true;
      break;
    }
  }
  // Also the outcome when the settings name the hidden contextual model, since the loop above
  // leaves it out of the list.
  if (!found) co_return unknown_model(settings.default_asr_model_id);
  co_return state;
}

Task<Result<ModelResources>> ModelService::resolve_default_model() {
  // Read once, so the model id and the root used for every check and for the final resources
  // belong together.
  const ModelSettings settings = co_await settings_->read_model_settings();
  auto model = catalogue_.find_model_spec(settings.default_asr_model_id);
  if (!model) co_return model.error();
  for (const auto& name : Catalogue::required_repositories(*model)) {
    auto ok = co_await verify_model_repository(settings.model_root, name);
    if (!ok) co_return ok.error();
    if (!*ok) co_return default_not_ready();
  }
  co_return resolve_model_resources(settings.model_root, *model, catalogue_);
}

// Both loads start from resolve_default_model, so no engine is made from files that have not just
// passed verification.
Task<Result<RecognitionPipeline>> ModelService::build_default_model() {
  auto resources = co_await resolve_default_model();
  if (!resources) co_return resources.error();
  KV_INFO(kSlotTarget, "[model][transcriber_slot] build_default_model id={}", resources->model_id);
  auto resolver = std::make_shared<const FixedModelResolver>(
      vad_model_files(resources->vad_dir), resources->asr_files, resources->punctuation_files,
      std::nullopt);
  RecognitionPipelineBuilder builder;
  // With diarization off the builder never asks for a speaker folder and leaves the pipeline's
  // speaker null; load_speaker_engine makes that engine separately.
  builder.engine_type(resources->engine_type)
      .cpu_only(resources->cpu_only)
      .speaker_diarization(false)
      .model_resolver(std::move(resolver))
      .vad_engine_factory(std::make_shared<DefaultVadEngineFactory>())
      .asr_engine_factory(std::make_shared<const DefaultAsrEngineFactory>())
      .punctuation_engine_factory(std::make_shared<const CtTransformerFactory>());
  auto built = co_await std::move(builder).build();
  if (!built) {
    PipelineBuildError failure = std::move(built).error();
    // The fault flag is used up here: the caller receives only the text. Marking the repositories
    // makes the next load examine the files again instead of relying on the records that let this
    // attempt through.
    if (failure.model_file_fault) {
      if (auto model = catalogue_.find_model_spec(resources->model_id))
        distrust_repositories(*model);
    }
    co_return model_operation_failed(std::move(failure.text));
  }
  co_return std::move(*built);
}

Task<Result<RecognitionPipeline>> ModelService::load_default_transcriber() {
  return build_default_model();
}

Task<Result<std::shared_ptr<const SpeakerDiarizationEngine>>> ModelService::load_speaker_engine() {
  auto resources = co_await resolve_default_model();
  if (!resources) co_return resources.error();
  // Copied into the lambda, so the job on the pool does not depend on this coroutine's resources.
  const fs::path path = resources->speaker_model_dir / kSpeakerModelFile;
  // Building the session blocks: the blocking pool does it.
  auto load = [path] { return diarization::load_campplus(path.string()); };
  auto engine = co_await spawn_blocking(std::move(load));
  if (!engine) co_return model_operation_failed(engine.error().message);
  co_return std::shared_ptr<const SpeakerDiarizationEngine>(std::move(*engine));
}

Result<std::shared_ptr<ModelService>> create_model_service(SettingsModuleState settings,
                                                           std::optional<fs::path> shipped_models,
                                                           Catalogue catalogue,
                                                           DownloaderOptions downloader_options) {
  std::shared_ptr<http::Client> client;
  // A failure to build the client arrives as an exception and is turned into a Result here, before
  // any service exists.
  try {
    client = build_downloader_client();
  } catch (const std::exception& e) {
    return model_operation_failed(e.what());
  }
  return std::make_shared<ModelService>(std::move(settings), std::move(shipped_models),
                                        std::move(catalogue), std::move(client),
                                        downloader_options);
}

}  // namespace kv::model

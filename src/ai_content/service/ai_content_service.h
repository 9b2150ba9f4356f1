// The module state of AI documents: the history and results store, how a
// selection becomes a chat provider, the change notifier, and the tables of
// running organise generations keyed by task id behind their own
// asynchronous mutex, and the same for scene documents.
//
//   auto service = std::make_shared<AiContentService>(AiContentServiceParts{...});
//   auto provider = co_await service->resolve_chat_provider(task_id, selection);  // or CodedError
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ai_content/ai_content_error.h"
#include "ai_content/byok/config.h"
#include "ai_content/chat_provider.h"
#include "ai_content/official_client/official_client.h"
#include "ai_content/organize/organize.h"
#include "ai_content/repository/ai_results_repository.h"
#include "ai_content/service/live_generation.h"
#include "base/result.h"
#include "db/pool.h"
#include "history/repository.h"
#include "runtime/async_lock.h"
#include "runtime/task.h"

namespace kv::ai_content {

inline constexpr const char* kServiceLogTarget = "kestrovale_lib::ai_content::service";
// The vendor's service: provider id and its two model ids.
inline constexpr std::string_view kOfficialProviderId = "kestrovale";
inline constexpr std::string_view kOfficialProModel = "deepseek-pro";
inline constexpr std::string_view kOfficialFlashModel = "deepseek-flash";

// InvalidSelection for an empty field or an unknown model of the vendor's service.
Result<ResolvedSelection, AiContentError> resolve_selection(const ModelSelection& selection);
// Its inverse: (provider id, model id).
std::pair<std::string, std::string> selection_strings(const ResolvedSelection& selection);
AiProviderKind provider_kind(const ResolvedSelection& selection);

// A configured provider for one run, or the failure that ends it (a
// CodedError of the configured providers).
using ChatProviderResolver =
    std::function<Task<Result<std::unique_ptr<ChatProvider>>>(ResolvedSelection selection)>;

// One per task in the organise table.
struct GenerationEntry {
  std::optional<AiErrorInfo> error;      // of the last failed run
  std::optional<OrganizeJob> saved_job;  // the rounds a failed run finished
  std::shared_ptr<SharedLiveGeneration> live = std::make_shared<SharedLiveGeneration>();
  bool running = false;
};

// One per task in the scene table.
struct SceneGenerationEntry {
  std::optional<AiErrorInfo> error;  // of the last failed run
  std::shared_ptr<SharedLiveGeneration> live = std::make_shared<SharedLiveGeneration>();
  bool running = false;
};

struct AiContentServiceParts {
  std::shared_ptr<history::HistoryRepository> history;
  db::Pool pool;
  ChatProviderResolver resolve_provider;
  AiChangeNotifier notify;
  // The vendor's service; without it its selections fail with OfficialUnavailable.
  std::shared_ptr<const OfficialChatClient> official{};
  MonotonicNow now = &std::chrono::steady_clock::now;  // the change throttle's clock
};

class AiContentService : public std::enable_shared_from_this<AiContentService> {
 public:
  explicit AiContentService(AiContentServiceParts parts);

  history::HistoryRepository& history() const { return *history_; }
  AiResultsRepository& results() { return results_; }
  // The vendor's service bound to `record_id` (the task), or a configured
  // provider from the resolver.
  Task<Result<std::unique_ptr<ChatProvider>>> resolve_chat_provider(std::string record_id,
                                                                    ResolvedSelection selection);
  void notify(const std::string& task_id) const {
    if (notify_) notify_(task_id);
  }
  const AiChangeNotifier& notifier() const { return notify_; }
  const MonotonicNow& monotonic_now() const { return now_; }

  // The organise table and its lock; hold the lock for every access.
  AsyncMutex& organize_lock() { return organize_lock_; }
  std::map<std::string, GenerationEntry>& organize_entries() { return organize_; }
  // The scene table and its own lock; never held together with the organise lock.
  AsyncMutex& scene_lock() { return scene_lock_; }
  std::map<std::string, SceneGenerationEntry>& scene_entries() { return scene_; }

 private:
  std::shared_ptr<history::HistoryRepository> history_;
  AiResultsRepository results_;
  ChatProviderResolver resolve_provider_;
  AiChangeNotifier notify_;
  std::shared_ptr<const OfficialChatClient> official_;
  MonotonicNow now_;
  AsyncMutex organize_lock_;
  std::map<std::string, GenerationEntry> organize_;
  AsyncMutex scene_lock_;
  std::map<std::string, SceneGenerationEntry> scene_;
};

}  // namespace kv::ai_content

// The stored AI documents of a transcript: the organised document with the
// scene it was classified as and the dialogue that led there (ai_results),
// and one scene document (ai_scene_results). Both rows hang on the
// transcript's transcription_results row and go with it. Each operation is
// one fixed statement with bound values on the shared pool; a database
// failure's detail is not passed on, only the module error.
//
//   AiResultsRepository repo(pool);
//   auto rows = co_await repo.save_ai_result(task_id, doc);   // 0: the transcript is gone
//   auto current = co_await repo.load_ai_result(task_id);     // RecordNotFound / none / AiResult
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_content/ai_content_error.h"
#include "ai_content/byok/config.h"
#include "ai_content/organize/scene.h"
#include "base/result.h"
#include "db/pool.h"
#include "runtime/task.h"

namespace kv::ai_content {

enum class AiProviderKind : std::uint8_t { Byok, Official };
std::string_view provider_kind_name(AiProviderKind k);  // "byok", "official"

// Who wrote a document, as stored with it.
struct AiAuthor {
  AiProviderKind provider = AiProviderKind::Official;
  std::string model;
  std::optional<std::string> byok_provider_id, byok_provider_name;
};

struct AiResult {
  std::string task_id;
  std::string markdown;
  AiAuthor author;
  std::int64_t generated_at_ms = 0;
  std::optional<Scene> scene;
};
// Keys in order: task_id, markdown, provider, model, byok_provider_id,
// byok_provider_name, generated_at_ms, scene.
nlohmann::ordered_json to_json(const AiResult& r);

struct AiSceneResult {
  Scene scene = Scene::Other;
  std::string markdown;
  AiAuthor author;
  std::int64_t generated_at_ms = 0;
  bool stale = false;  // made from an organised document other than the current one
};
// Keys in order: scene, markdown, provider, model, byok_provider_id,
// byok_provider_name, generated_at_ms, stale.
nlohmann::ordered_json to_json(const AiSceneResult& r);

// What a scene document continues from.
struct SceneSource {
  std::optional<Scene> scene;
  std::vector<ChatMessage> conversation;
  std::int64_t generated_at_ms = 0;
};

// Compact JSON array of {"role","content"} objects, in dialogue order.
std::string conversation_json(std::span<const ChatMessage> messages);
// The stored form back; none when it is not such an array.
std::optional<std::vector<ChatMessage>> read_conversation_json(std::string_view text);

class AiResultsRepository {
 public:
  explicit AiResultsRepository(db::Pool pool) : pool_(std::move(pool)) {}

  // RecordNotFound without the transcript; none when it has no document.
  Task<Result<std::optional<AiResult>, AiContentError>> load_ai_result(std::string task_id);
  // Writes or replaces the document (scene and conversation cleared); the
  // rows written: 0 when the transcript no longer exists. SaveFailed.
  Task<Result<std::int64_t, AiContentError>> save_ai_result(std::string task_id,
                                                            std::string markdown, AiAuthor author,
                                                            std::int64_t generated_at_ms);
  // Only the row still carrying `generated_at_ms` is changed. SaveFailed.
  Task<Result<void, AiContentError>> save_scene_classification(
      std::string task_id, std::int64_t generated_at_ms, Scene scene,
      std::optional<std::string> conversation);
  // None without a stored conversation.
  Task<Result<std::optional<SceneSource>, AiContentError>> load_scene_source(std::string task_id);
  // None unless the stored scene document is of the current scene.
  Task<Result<std::optional<AiSceneResult>, AiContentError>> load_scene_result(std::string task_id);
  // Writes or replaces the scene document; the rows written (0: transcript gone).
  Task<Result<std::int64_t, AiContentError>> save_scene_result(std::string task_id, Scene scene,
                                                               std::string markdown,
                                                               AiAuthor author,
                                                               std::int64_t generated_at_ms,
                                                               std::int64_t source_generated_at_ms);

 private:
  db::Pool pool_;
};

}  // namespace kv::ai_content

/*
 * Stores and loads the AI documents of a transcript by task id: the organised one in ai_results
 * and the scene documents made from it in ai_scene_results. save_ai_result comes first,
 * save_scene_classification then adds the scene and the dialogue to that row, load_scene_source
 * hands both back for a scene request, and save_scene_result files its answer. generated_at_ms
 * ties the steps together by telling which version of the organised document a classification or
 * scene document belongs to. Reads turn statement errors and unreadable values into ReadFailed,
 * while failed writes become SaveFailed.
 */
#include "ai_content/repository/ai_results_repository.h"

#include <nlohmann/json.hpp>

#include "ai_content/byok/config_json.h"
#include "base/bounded_json.h"
#include "base/log.h"
#include "base/strict_json.h"

namespace kv::ai_content {

namespace {

constexpr std::string_view kTarget = "kestrovale_lib::ai_content::repository";

// The left join starts from the transcript, so one query tells two cases apart: no row means no
// such transcript, a row with a null a.task_id means a transcript without a document.
constexpr const char* kLoadResult =
    "SELECT a.task_id, a.markdown, a.provider, a.model, a.byok_provider_id, a.byok_provider_name, "
    "a.generated_at_ms, a.scene FROM transcription_results t LEFT JOIN ai_results a ON a.task_id "
    "= t.task_id WHERE t.task_id = ?";
// Selecting from transcription_results means that nothing is inserted for a task whose transcript
// is gone. A new document over an old one resets scene and conversation, since both described the
// replaced text.
constexpr const char* kSaveResult =
    "INSERT INTO ai_results (task_id, markdown, provider, model, byok_provider_id, "
    "byok_provider_name, generated_at_ms) SELECT task_id, ?, ?, ?, ?, ?, ? FROM "
    "transcription_results WHERE task_id = ? ON CONFLICT(task_id) DO UPDATE SET markdown = "
    "excluded.markdown, provider = excluded.provider, model = excluded.model, byok_provider_id = "
    "excluded.byok_provider_id, byok_provider_name = excluded.byok_provider_name, generated_at_ms "
    "= excluded.generated_at_ms, scene = NULL, conversation = NULL";
// The timestamp condition lets a classification land only on the document it was made for. If that
// was regenerated in the meantime, no row matches and the newer document stays unclassified.
constexpr const char* kSaveClassification =
    "UPDATE ai_results SET scene = ?, conversation = ? WHERE task_id = ? AND generated_at_ms = ?";
constexpr const char* kLoadSceneSource =
    "SELECT scene, conversation, generated_at_ms FROM ai_results WHERE task_id = ? AND "
    "conversation IS NOT NULL";
// Only the scene document matching the current classification is found. After save_ai_result has
// reset a.scene to NULL the comparison can't hold, so nothing is returned until the document is
// classified again.
constexpr const char* kLoadSceneResult =
    "SELECT s.scene, s.markdown, s.provider, s.model, s.byok_provider_id, s.byok_provider_name, "
    "s.generated_at_ms, s.source_generated_at_ms <> a.generated_at_ms AS stale FROM "
    "ai_scene_results s JOIN ai_results a ON a.task_id = s.task_id WHERE s.task_id = ? AND "
    "s.scene = a.scene";
constexpr const char* kSaveSceneResult =
    "INSERT OR REPLACE INTO ai_scene_results (task_id, scene, markdown, provider, model, "
    "byok_provider_id, byok_provider_name, generated_at_ms, source_generated_at_ms) SELECT "
    "task_id, ?, ?, ?, ?, ?, ?, ?, ? FROM transcription_results WHERE task_id = ?";

// The inverse of provider_kind_name; the two must change together, or stored rows become
// unreadable.
std::optional<AiProviderKind> provider_kind_from_str(std::string_view s) {
  if (s == "byok") return AiProviderKind::Byok;
  if (s == "official") return AiProviderKind::Official;
  return std::nullopt;
}

// A stored value that is not what the table promises (edited from outside).
struct Unreadable {};

// Columns of a stored author, from `first` on: provider, model, id, name.
AiAuthor read_author(const db::Statement& st, int first) {
  auto kind = provider_kind_from_str(st.text(first));
  // Thrown inside a pool job and caught around the co_await that runs it. A new job using this or
  // read_scene needs the same try block.
  if (!kind) throw Unreadable{};
  return {*kind, st.text(first + 1), st.opt_text(first + 2), st.opt_text(first + 3)};
}

Scene read_scene(const std::string& text) {
  auto s = scene_from_str(text);
  if (!s) throw Unreadable{};
  return *s;
}

// An absent value becomes an explicit null, so the key is still present in the output.
nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A failed read statement or an unreadable stored value: ReadFailed, with the
// cause logged (never the stored texts).
template <class T>
Result<T, AiContentError> read_failed(std::string_view what, std::string_view cause) {
  KV_WARN(kTarget, "[ai][repository] read_failed op={} cause={}", what, cause);
  return Err(AiContentError::ReadFailed);
}

// The one row a task-keyed statement finds (none without a row), read by
// `read_row`; ReadFailed when the statement fails or a stored value is
// unreadable.
template <class T, class ReadRow>
Task<Result<std::optional<T>, AiContentError>> read_one_row(db::Pool& pool, std::string_view op,
                                                            const char* sql,
                                                            const std::string& task_id,
                                                            ReadRow read_row) {
  // Capturing by reference works because this coroutine waits for the job before it ends. task_id
  // itself refers to a parameter of the calling method, which awaits this call in turn.
  auto job = [&](db::Connection& c) -> db::DbResult<std::optional<T>> {
    auto st = c.prepare(sql);
    if (!st) return std::move(st).error();
    // Parameters are numbered from 1, while the columns in read_row count from 0.
    st->bind(1, task_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    // No row is a success with an empty optional, distinct from the error returns above.
    if (!*row) return std::optional<T>{};
    return std::optional<T>(read_row(*st));
  };
  try {
    auto r = co_await pool.run(job);
    if (!r) co_return read_failed<std::optional<T>>(op, r.error().message);
    co_return std::move(*r);
  } catch (const Unreadable&) {
    co_return read_failed<std::optional<T>>(op, "stored value");
  }
}

}  // namespace

std::string_view provider_kind_name(AiProviderKind k) {
  return k == AiProviderKind::Byok ? "byok" : "official";
}

nlohmann::ordered_json to_json(const AiResult& r) {
  return {{"task_id", r.task_id},
          {"markdown", r.markdown},
          {"provider", provider_kind_name(r.author.provider)},
          {"model", r.author.model},
          {"byok_provider_id", opt_json(r.author.byok_provider_id)},
          {"byok_provider_name", opt_json(r.author.byok_provider_name)},
          {"generated_at_ms", r.generated_at_ms},
          {"scene", r.scene ? nlohmann::ordered_json(scene_name(*r.scene))
                            : nlohmann::ordered_json(nullptr)}};
}

// Unlike in the organised document, scene is never null here, and stale tells the reader that the
// text was made from another version of that document.
nlohmann::ordered_json to_json(const AiSceneResult& r) {
  return {{"scene", scene_name(r.scene)},
          {"markdown", r.markdown},
          {"provider", provider_kind_name(r.author.provider)},
          {"model", r.author.model},
          {"byok_provider_id", opt_json(r.author.byok_provider_id)},
          {"byok_provider_name", opt_json(r.author.byok_provider_name)},
          {"generated_at_ms", r.generated_at_ms},
          {"stale", r.stale}};
}

std::string conversation_json(std::span<const ChatMessage> messages) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const ChatMessage& m : messages) a.push_back(byok::to_json(m));
  // Compact output with non-ASCII text left unescaped. The replace handler turns invalid UTF-8
  // into U+FFFD; the default strict one would throw on it.
  return a.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: one message that can't be read rejects the whole conversation, so a dialogue
// with a gap is never returned.
std::optional<std::vector<ChatMessage>> read_conversation_json(std::string_view text) {
  const auto parsed = parse_json_bounded(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  std::vector<ChatMessage> out;
  out.reserve(doc.size());
  for (const nlohmann::json& m : doc) {
    auto message = read_json_value<ChatMessage>(m, byok::read_chat_message);
    if (!message) return std::nullopt;
    out.push_back(std::move(*message));
  }
  return out;
}

Task<Result<std::optional<AiResult>, AiContentError>> AiResultsRepository::load_ai_result(
    std::string task_id) {
  // Three outcomes have to leave the job, one more than the optional of read_one_row can express,
  // so this method runs its own job.
  enum class Found { NoTranscript, NoDocument, Document };
  struct Row {
    Found found = Found::NoTranscript;
    AiResult result;
  };
  auto job = [&](db::Connection& c) -> db::DbResult<Row> {
    auto st = c.prepare(kLoadResult);
    if (!st) return std::move(st).error();
    st->bind(1, task_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    Row out;
    // Returns the default, NoTranscript.
    if (!*row) return out;
    if (st->is_null(0)) {
      out.found = Found::NoDocument;
      return out;
    }
    out.found = Found::Document;
    AiResult& r = out.result;
    r.task_id = st->text(0);
    r.markdown = st->text(1);
    r.author = read_author(*st, 2);
    r.generated_at_ms = st->int64(6);
    // Null means not classified yet and leaves the scene unset; a name outside the table throws
    // Unreadable instead.
    if (!st->is_null(7)) r.scene = read_scene(st->text(7));
    return out;
  };
  try {
    auto r = co_await pool_.run(job);
    if (!r) co_return read_failed<std::optional<AiResult>>("load_ai_result", r.error().message);
    // A missing transcript is an error for the caller, a missing document an ordinary empty
    // result.
    if (r->found == Found::NoTranscript) co_return Err(AiContentError::RecordNotFound);
    if (r->found == Found::NoDocument) co_return std::optional<AiResult>{};
    co_return std::optional<AiResult>(std::move(r->result));
  } catch (const Unreadable&) {
    co_return read_failed<std::optional<AiResult>>("load_ai_result", "stored value");
  }
}

Task<Result<std::int64_t, AiContentError>> AiResultsRepository::save_ai_result(
    std::string task_id, std::string markdown, AiAuthor author, std::int64_t generated_at_ms) {
  auto job = [&](db::Connection& c) {
    // The arguments follow the order of the placeholders, which puts task_id last, in the WHERE
    // clause.
    return c.execute(kSaveResult, markdown, provider_kind_name(author.provider), author.model,
                     author.byok_provider_id, author.byok_provider_name, generated_at_ms, task_id);
  };
  auto r = co_await pool_.run(job);
  if (!r) {
    KV_WARN(kTarget, "[ai][repository] save_failed op=save_ai_result cause={}", r.error().message);
    co_return Err(AiContentError::SaveFailed);
  }
  co_return *r;
}

Task<Result<void, AiContentError>> AiResultsRepository::save_scene_classification(
    std::string task_id, std::int64_t generated_at_ms, Scene scene,
    std::optional<std::string> conversation) {
  auto job = [&](db::Connection& c) {
    return c.execute(kSaveClassification, scene_name(scene), conversation, task_id,
                     generated_at_ms);
  };
  // Only a failed statement is reported. A timestamp that no longer matches updates nothing and
  // still counts as success.
  auto r = co_await pool_.run(job);
  if (!r) {
    KV_WARN(kTarget, "[ai][repository] save_failed op=save_scene_classification cause={}",
            r.error().message);
    co_return Err(AiContentError::SaveFailed);
  }
  co_return Result<void, AiContentError>{};
}

Task<Result<std::optional<SceneSource>, AiContentError>> AiResultsRepository::load_scene_source(
    std::string task_id) {
  co_return co_await read_one_row<SceneSource>(pool_, "load_scene_source", kLoadSceneSource,
                                               task_id, [](const db::Statement& st) {
                                                 SceneSource s;
                                                 if (!st.is_null(0))
                                                   s.scene = read_scene(st.text(0));
                                                 // Column 1 can't be null here, as the query leaves
                                                 // out rows without a conversation. Text that doesn't
                                                 // parse is thrown as Unreadable and reaches the
                                                 // caller as ReadFailed.
                                                 auto messages = read_conversation_json(st.text(1));
                                                 if (!messages) throw Unreadable{};
                                                 s.conversation = std::move(*messages);
                                                 s.generated_at_ms = st.int64(2);
                                                 return s;
                                               });
}

Task<Result<std::optional<AiSceneResult>, AiContentError>> AiResultsRepository::load_scene_result(
    std::string task_id) {
  co_return co_await read_one_row<AiSceneResult>(pool_, "load_scene_result", kLoadSceneResult,
                                                 task_id, [](const db::Statement& st) {
                                                   AiSceneResult s;
                                                   s.scene = read_scene(st.text(0));
                                                   s.markdown = st.text(1);
                                                   // Reads columns 2 to 5, so the provider, model, id
                                                   // and name must stay next to each other in the
                                                   // query.
                                                   s.author = read_author(st, 2);
                                                   s.generated_at_ms = st.int64(6);
                                                   // The query's comparison arrives as an integer. With
                                                   // a source time of 1000 and a document regenerated
                                                   // at 2000 and classified as the same scene, 1000 <>
                                                   // 2000 gives 1, so stale is true.
                                                   s.stale = st.int64(7) != 0;
                                                   return s;
                                                 });
}

// generated_at_ms is the time of the scene document, source_generated_at_ms that of the organised
// document it was made from. The two are neighbours of the same type, so swapping them compiles
// but spoils the stale flag. Whether the source is still current is not checked on saving;
// load_scene_result works that out.
Task<Result<std::int64_t, AiContentError>> AiResultsRepository::save_scene_result(
    std::string task_id, Scene scene, std::string markdown, AiAuthor author,
    std::int64_t generated_at_ms, std::int64_t source_generated_at_ms) {
  auto job = [&](db::Connection& c) {
    return c.execute(kSaveSceneResult, scene_name(scene), markdown,
                     provider_kind_name(author.provider), author.model, author.byok_provider_id,
                     author.byok_provider_name, generated_at_ms, source_generated_at_ms, task_id);
  };
  auto r = co_await pool_.run(job);
  if (!r) {
    KV_WARN(kTarget, "[ai][repository] save_failed op=save_scene_result cause={}",
            r.error().message);
    co_return Err(AiContentError::SaveFailed);
  }
  co_return *r;
}

}  // namespace kv::ai_content

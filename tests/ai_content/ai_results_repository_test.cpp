// The stored AI documents on a real SQLite file beside stored transcripts.
#include "ai_content/repository/ai_results_repository.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "history/repository.h"
#include "support/test_core.h"

namespace kv::ai_content {
namespace {

// Writes AI documents through the repository into a real database and reads them back, with saved
// transcripts as their parent records. `organise` stores a document and, when a scene is given,
// classifies it; the generation time passed to both steps ties the classification to that run.
// Repository calls return tasks, which `run` drives to their end on the core's runtime, while
// `sql` and `count` go straight to the same database to plant values or count rows. The last test
// needs no database and checks the conversation text alone.
history::TranscriptionResult transcript(const std::string& task_id) {
  history::TranscriptionResult r;
  r.task_id = task_id;
  r.file_path = "/media/" + task_id + ".wav";
  r.file_name = task_id + ".wav";
  r.created_at_ms = 500;
  r.completed_at_ms = 1000;
  history::TranscriptSegment s;
  s.id = task_id + "-s0";
  s.end_ms = 1000;
  s.text = "你好";
  r.segments.push_back(s);
  return r;
}

// The first author fills all four fields, so the provider id and name must survive storage. The
// second leaves both empty, and they must read back as null.
const AiAuthor kByok{AiProviderKind::Byok, "gpt-x", "prov-1", "My provider"};
const AiAuthor kOfficial{AiProviderKind::Official, "deepseek-pro", {}, {}};

class AiResultsRepositoryTest : public ::testing::Test {
 protected:
  // Must stay above `repo`: members are built in declaration order, and the initializer of `repo`
  // already uses `t.core`. Destruction runs the other way, so the repository goes before the core.
  kv::testing::TestCore t;
  AiResultsRepository repo{t.core->database()};

  // Blocks the test thread until the task has finished, so the next statement sees its writes.
  template <class T>
  T run(Task<T> task) {
    return t.core->runtime().block_on(std::move(task));
  }
  // A failed assertion here leaves only this helper; the failure is recorded, but the calling test
  // goes on.
  void add_transcript(const std::string& id) {
    ASSERT_TRUE(run(t.core->history()->save_result(transcript(id))).ok());
  }
  // Goes round the repository so that a test can plant values its typed methods would not write,
  // such as a scene with the wrong case.
  void sql(const std::string& text) {
    auto r = t.core->database().run_blocking(
        [&](db::Connection& c) -> db::DbResult<> { return c.execute_script(text); });
    ASSERT_TRUE(r.ok()) << text;
  }
  // Answers -1 when the query fails or gives no value, so a failure can't pass for an empty table
  // where a test expects 0. The table name is joined into the text because SQL parameters can't
  // stand for names.
  std::int64_t count(const std::string& table) {
    auto r = t.core->database().run_blocking([&](db::Connection& c) -> db::DbResult<std::int64_t> {
      auto v = c.query_int64("SELECT count(*) FROM " + table);
      if (!v) return std::move(v).error();
      return v->value_or(-1);
    });
    return r.ok() ? *r : -1;
  }
  // The time is also written into the text: `at` 1000 gives "# doc 1000". The transcript must
  // already exist, since the save has to report one row. Without a scene the conversation is not
  // used.
  void organise(const std::string& id, std::int64_t at, std::optional<Scene> scene,
                std::vector<ChatMessage> conversation = {{ChatRole::User, "q"},
                                                         {ChatRole::Assistant, "a"}}) {
    auto saved = run(repo.save_ai_result(id, "# doc " + std::to_string(at), kByok, at));
    ASSERT_TRUE(saved);
    ASSERT_EQ(*saved, 1);
    if (scene) {
      ASSERT_TRUE(
          run(repo.save_scene_classification(id, at, *scene, conversation_json(conversation))));
    }
  }
};

TEST_F(AiResultsRepositoryTest, MissingTranscriptAndTranscriptWithoutDocument) {
  auto missing = run(repo.load_ai_result("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AiContentError::RecordNotFound);
  add_transcript("t1");
  auto none = run(repo.load_ai_result("t1"));
  // The outer check is for the call and the inner one for the document: an unknown transcript is
  // an error, a known one without a document is a success with an empty value.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A write for an unknown transcript is no error either; it succeeds and reports 0 rows, so
  // callers must look at the count.
  auto written = run(repo.save_ai_result("gone", "x", kOfficial, 5));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0) << "no row without its transcript";
  EXPECT_EQ(count("ai_results"), 0);
  // Of the two times, 6 is when the scene document was made and 5 is the time of the organisation
  // it was made from.
  auto scene_written = run(repo.save_scene_result("gone", Scene::Meeting, "x", kOfficial, 6, 5));
  ASSERT_TRUE(scene_written);
  EXPECT_EQ(*scene_written, 0);
}

TEST_F(AiResultsRepositoryTest, DocumentsReadBackWithTheirAuthorAndScene) {
  add_transcript("t1");
  organise("t1", 1000, std::nullopt);
  auto r = run(repo.load_ai_result("t1"));
  ASSERT_TRUE(r && *r);
  // The whole text is compared, which fixes the key order and shows that an unset scene is written
  // as null, not left out.
  EXPECT_EQ(to_json(**r).dump(),
            R"({"task_id":"t1","markdown":"# doc 1000","provider":"byok","model":"gpt-x",)"
            R"("byok_provider_id":"prov-1","byok_provider_name":"My provider",)"
            R"("generated_at_ms":1000,"scene":null})");
  // The scene is stored without a conversation. The document then shows its scene, yet there is no
  // scene source, because that needs the conversation too.
  ASSERT_TRUE(run(repo.save_scene_classification("t1", 1000, Scene::Meeting, std::nullopt)));
  EXPECT_EQ((*run(repo.load_ai_result("t1")))->scene, Scene::Meeting);
  auto src = run(repo.load_scene_source("t1"));
  ASSERT_TRUE(src);
  EXPECT_FALSE(*src) << "no conversation stored";

  ASSERT_TRUE(run(repo.save_ai_result("t1", "# official", kOfficial, 2000)));
  auto o = run(repo.load_ai_result("t1"));
  EXPECT_EQ(to_json(**o).dump(),
            R"({"task_id":"t1","markdown":"# official","provider":"official",)"
            R"("model":"deepseek-pro","byok_provider_id":null,"byok_provider_name":null,)"
            R"("generated_at_ms":2000,"scene":null})")
      << "a new organisation clears the scene";
}

TEST_F(AiResultsRepositoryTest, AClassificationOfAnOlderRunChangesNothing) {
  add_transcript("t1");
  organise("t1", 1000, std::nullopt);
  organise("t1", 2000, std::nullopt);
  // The stored run is now 2000, so a classification for 1000 matches nothing. The call still
  // succeeds; only the reads below show that it had no effect.
  ASSERT_TRUE(run(repo.save_scene_classification("t1", 1000, Scene::Course, "[]")));
  EXPECT_FALSE((*run(repo.load_ai_result("t1")))->scene);
  EXPECT_FALSE(*run(repo.load_scene_source("t1")));
}

TEST_F(AiResultsRepositoryTest, SceneSourceAndSceneDocumentsFollowTheCurrentOrganisation) {
  add_transcript("t1");
  // The line break, quotes and non-ASCII text check that the conversation survives its trip
  // through JSON.
  const std::vector<ChatMessage> dialogue = {{ChatRole::User, "整理\n\"原文\""},
                                             {ChatRole::Assistant, "## 文档"}};
  organise("t1", 1000, Scene::Meeting, dialogue);
  auto src = run(repo.load_scene_source("t1"));
  ASSERT_TRUE(src && *src);
  EXPECT_EQ((*src)->scene, Scene::Meeting);
  EXPECT_EQ((*src)->conversation, dialogue);
  EXPECT_EQ((*src)->generated_at_ms, 1000);

  EXPECT_FALSE(*run(repo.load_scene_result("t1")));
  // Made at 1500 from the organisation of 1000. That is still the current one, so `stale` is false
  // below.
  ASSERT_EQ(*run(repo.save_scene_result("t1", Scene::Meeting, "## 概要", kOfficial, 1500, 1000)),
            1);
  auto fresh = run(repo.load_scene_result("t1"));
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(to_json(**fresh).dump(),
            R"({"scene":"meeting","markdown":"## 概要","provider":"official",)"
            R"("model":"deepseek-pro","byok_provider_id":null,"byok_provider_name":null,)"
            R"("generated_at_ms":1500,"stale":false})");

  organise("t1", 3000, std::nullopt);
  EXPECT_FALSE(*run(repo.load_scene_result("t1"))) << "not classified yet: hidden";
  EXPECT_FALSE(*run(repo.load_scene_source("t1"))) << "the conversation was cleared";
  // The scene matches again, but the document's source is 1000 and the organisation is now 3000,
  // so it is shown and marked stale.
  ASSERT_TRUE(run(repo.save_scene_classification("t1", 3000, Scene::Meeting, "[]")));
  auto stale = run(repo.load_scene_result("t1"));
  ASSERT_TRUE(stale && *stale);
  EXPECT_TRUE((*stale)->stale) << "same scene, older source";
  organise("t1", 4000, Scene::Course);
  EXPECT_FALSE(*run(repo.load_scene_result("t1"))) << "another scene: hidden";
  EXPECT_EQ(count("ai_scene_results"), 1) << "but still stored";

  // Deleting the transcript must take its rows in both AI tables with it, including the hidden
  // scene document.
  ASSERT_TRUE(run(t.core->history()->delete_result("t1")).ok());
  EXPECT_EQ(count("ai_results"), 0);
  EXPECT_EQ(count("ai_scene_results"), 0);
}

TEST_F(AiResultsRepositoryTest, UnreadableStoredValuesAreReadFailed) {
  add_transcript("t1");
  add_transcript("t2");
  organise("t1", 1000, std::nullopt);
  organise("t2", 1000, std::nullopt);
  // Stored scene names are matched by case: 'meeting' is known, 'Meeting' is an error and not a
  // missing scene.
  sql("UPDATE ai_results SET scene = 'Meeting' WHERE task_id = 't1'");
  // The scene is valid here, so the failure below comes from the conversation, whose role is not
  // an accepted one.
  sql("UPDATE ai_results SET scene = 'meeting', conversation = '[{\"role\":\"system\","
      "\"content\":\"x\"}]' WHERE task_id = 't2'");
  auto bad_scene = run(repo.load_ai_result("t1"));
  ASSERT_FALSE(bad_scene);
  EXPECT_EQ(bad_scene.error(), AiContentError::ReadFailed);
  auto bad_conversation = run(repo.load_scene_source("t2"));
  ASSERT_FALSE(bad_conversation);
  EXPECT_EQ(bad_conversation.error(), AiContentError::ReadFailed);
  // An object where a list of messages is expected fails in the same way.
  sql("UPDATE ai_results SET conversation = '{\"role\":\"user\"}' WHERE task_id = 't2'");
  EXPECT_EQ(run(repo.load_scene_source("t2")).error(), AiContentError::ReadFailed);
}

TEST(ConversationJson, CompactRoleFirstAndReadBack) {
  const std::vector<ChatMessage> m = {{ChatRole::User, "a \"b\"\n"}, {ChatRole::Assistant, "c"}};
  const std::string text = conversation_json(m);
  EXPECT_EQ(text, R"([{"role":"user","content":"a \"b\"\n"},{"role":"assistant","content":"c"}])");
  EXPECT_EQ(read_conversation_json(text), m);
  // No messages still give a list, which is different from storing no conversation.
  EXPECT_EQ(conversation_json({}), "[]");
  EXPECT_FALSE(read_conversation_json("[{\"content\":\"x\",\"role\":\"tool\"}]"));
  EXPECT_FALSE(read_conversation_json("not json"));
  // A stored text nested 100,000 levels deep is refused while reading (each
  // message is copied through a recursive dump, which it would overflow).
  EXPECT_FALSE(read_conversation_json(R"([{"role":"user","content":"x","extra":)" +
                                      std::string(100000, '[') + std::string(100000, ']') + "}]"));
}

}  // namespace
}  // namespace kv::ai_content

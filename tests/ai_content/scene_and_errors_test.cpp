// The scene answer and the error tables of AI documents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_content/ai_content_error.h"
#include "ai_content/byok/byok_error.h"
#include "ai_content/organize/scene.h"

namespace kv::ai_content {
namespace {

TEST(ParseScene, OnlyTheSpanFromTheFirstBraceToTheLastIsRead) {
  const struct {
    std::string_view answer;
    Scene scene;
  } cases[] = {
      {R"({"reason":"会议","scene":"meeting"})", Scene::Meeting},
      {"```json\n{\"reason\":\"x\",\"scene\":\"course\"}\n```", Scene::Course},
      {R"(答：{"scene":" voice_memo "} 完)", Scene::VoiceMemo},
      {R"({"scene":"job_interview"})", Scene::JobInterview},
      {R"({"scene":"interview"})", Scene::Interview},
      {R"({"scene":"Meeting"})", Scene::Other},
      {R"({"scene":"job interview"})", Scene::Other},
      {R"({"scene":"meeting"} {"scene":"course"})", Scene::Other},
      {R"({"scene":3})", Scene::Other},
      {R"({"reason":"x"})", Scene::Other},
      {R"(["meeting"])", Scene::Other},
      {"} {", Scene::Other},
      {"", Scene::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_scene(c.answer), c.scene) << c.answer;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_scene(R"({"scene":"meeting","extra":)" + deep + "}"), Scene::Other)
      << "an answer nested 100,000 levels deep is not read";
}

TEST(ParseScene, NamesRoundTrip) {
  for (Scene s : {Scene::Meeting, Scene::JobInterview, Scene::Course, Scene::Interview,
                  Scene::VoiceMemo, Scene::Other})
    EXPECT_EQ(scene_from_str(scene_name(s)), s);
  EXPECT_EQ(scene_name(Scene::JobInterview), "job_interview");
  EXPECT_EQ(scene_name(Scene::VoiceMemo), "voice_memo");
  EXPECT_FALSE(scene_from_str("other "));
}

TEST(AiContentErrors, EachVariantHasItsCodeAndAFixedMessage) {
  const struct {
    AiContentError e;
    std::string_view code;
  } cases[] = {{AiContentError::RecordNotFound, "416001"},
               {AiContentError::SourceReadFailed, "416002"},
               {AiContentError::EmptySource, "416003"},
               {AiContentError::InputTooLong, "416004"},
               {AiContentError::InvalidSelection, "416005"},
               {AiContentError::OfficialUnavailable, "416006"},
               {AiContentError::InvalidOutput, "416007"},
               {AiContentError::OutputTruncated, "416017"},
               {AiContentError::ReadFailed, "416008"},
               {AiContentError::SaveFailed, "416009"},
               {AiContentError::OfficialBusy, "416013"},
               {AiContentError::OfficialConcurrencyLimit, "416019"},
               {AiContentError::OfficialFailed, "416014"},
               {AiContentError::OfficialModelUnavailable, "416016"},
               {AiContentError::Interrupted, "416010"},
               {AiContentError::SceneUnavailable, "416020"}};
  for (const auto& c : cases) {
    const CodedError coded = to_coded_error(c.e);
    EXPECT_EQ(coded.code(), c.code);
    EXPECT_FALSE(coded.message().empty()) << c.code;
    const nlohmann::ordered_json reply = serialize_coded_error(coded);
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.begin().key(), "code");
    EXPECT_EQ(to_json(ai_error_info(coded)), reply) << "the failed run's record is the reply";
  }
  EXPECT_EQ(ai_content_error_message(AiContentError::EmptySource), "原文为空，无法生成 AI 内容");
  EXPECT_EQ(ai_content_error_message(AiContentError::InvalidOutput),
            byok::byok_error_message(byok::ByokError::InvalidOutput));
}

}  // namespace
}  // namespace kv::ai_content

// The scene answer and the error tables of AI documents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_content/ai_content_error.h"
#include "ai_content/byok/byok_error.h"
#include "ai_content/organize/scene.h"

namespace kv::ai_content {
namespace {

// Cutting at the outer braces drops code fences and surrounding prose. Two objects in a row give
// one span that is not valid JSON, and "} {" gives no span, so both become Other. White space
// around the name is ignored, but letter case and the underscore must match exactly.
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
  // The JSON is well formed and names a meeting, so depth alone makes it Other. Recursing through
  // that many levels could exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_scene(R"({"scene":"meeting","extra":)" + deep + "}"), Scene::Other)
      << "an answer nested 100,000 levels deep is not read";
}

TEST(ParseScene, NamesRoundTrip) {
  for (Scene s : {Scene::Meeting, Scene::JobInterview, Scene::Course, Scene::Interview,
                  Scene::VoiceMemo, Scene::Other})
    EXPECT_EQ(scene_from_str(scene_name(s)), s);
  // The round trip would hold for any consistent set of names; these two checks pin the actual
  // spelling.
  EXPECT_EQ(scene_name(Scene::JobInterview), "job_interview");
  EXPECT_EQ(scene_name(Scene::VoiceMemo), "voice_memo");
  // The lookup itself is exact. parse_scene accepts " voice_memo ", so the trimming happens before
  // the name gets here.
  EXPECT_FALSE(scene_from_str("other "));
}

// Codes and messages are compared literally, so changing either one in the table fails here.
TEST(AiContentErrors, EachVariantHasItsCodeAndAFixedMessage) {
  const struct {
    AiContentError e;
    std::string_view code, message;
  } cases[] = {
      {AiContentError::RecordNotFound, "416001", "转写记录不存在"},
      {AiContentError::SourceReadFailed, "416002", "无法读取转写原文，请重试"},
      {AiContentError::EmptySource, "416003", "原文为空，无法生成 AI 内容"},
      {AiContentError::InputTooLong, "416004",
       "AI 整理单次最多支持约 3 万汉字或 1 万英文单词，当前文本超出限制，请拆分后重试"},
      {AiContentError::InvalidSelection, "416005", "请选择已配置的服务商和模型"},
      {AiContentError::OfficialUnavailable, "416006", "官方 AI 服务尚未开放"},
      {AiContentError::InvalidOutput, "416007", "AI 返回的内容无效，请重新生成"},
      {AiContentError::OutputTruncated, "416017", "整理内容超出长度上限，请缩短原文后重试"},
      {AiContentError::ReadFailed, "416008", "无法读取 AI 内容，请重试"},
      {AiContentError::SaveFailed, "416009", "AI 内容保存失败，请重试"},
      {AiContentError::OfficialBusy, "416013", "官方 AI 服务繁忙，请稍后重试"},
      {AiContentError::OfficialConcurrencyLimit, "416019",
       "同时进行的 AI 整理已达上限，请等待完成后再试"},
      {AiContentError::OfficialFailed, "416014", "官方 AI 生成未完成，请稍后重试"},
      {AiContentError::OfficialModelUnavailable, "416016", "所选官方模型暂不可用"},
      {AiContentError::Interrupted, "416010", "AI 生成意外中断，请重新生成"},
      {AiContentError::SceneUnavailable, "416020",
       "当前整理结果没有可生成的内容，请重新整理后再试"}};
  for (const auto& c : cases) {
    const CodedError coded = to_coded_error(c.e);
    EXPECT_EQ(coded.code(), c.code);
    EXPECT_EQ(coded.message(), c.message) << c.code;
    // Exactly two keys with the code first; the ordered type makes the position of the key
    // checkable.
    const nlohmann::ordered_json reply = serialize_coded_error(coded);
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.begin().key(), "code");
    // A failed run's record takes another path, through ai_error_info, and must produce the same
    // JSON as the direct reply.
    EXPECT_EQ(to_json(ai_error_info(coded)), reply) << "the failed run's record is the reply";
  }
  EXPECT_EQ(ai_content_error_message(AiContentError::EmptySource), "原文为空，无法生成 AI 内容");
  // Invalid output has one wording in both error tables, so an edit to one message has to be made
  // in the other too.
  EXPECT_EQ(ai_content_error_message(AiContentError::InvalidOutput),
            byok::byok_error_message(byok::ByokError::InvalidOutput));
}

}  // namespace
}  // namespace kv::ai_content

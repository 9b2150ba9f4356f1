/*
 * Pins the text forms of the history records: the JSON they are written as, the words for their
 * enums, and the reader that turns a JSON edit into a struct. Output is compared as whole strings,
 * so field order, nulls and number formatting count, and reader errors are compared word for word.
 */
#include "history/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kv::history {
namespace {

TEST(HistoryRecords, JsonFormsKeepDeclarationOrderAndWriteNulls) {
  TranscriptionResult r;
  r.task_id = "t1";
  r.file_path = "/m/a \"b\".mp4";
  r.file_name = "会议.mp4";
  r.file_kind = FileKind::Video;
  // The second segment leaves both speaker fields empty and ends at 2^64 - 1, which a signed
  // integer or a double could not hold exactly.
  r.segments = {{"s1", 0, 1500, 3, std::string("主持人"), "你好"},
                {"s2", 1500, 18446744073709551615ull, std::nullopt, std::nullopt, "x"}};
  r.created_at_ms = 1;
  r.completed_at_ms = 2;
  // ordered_json keeps the order of insertion, while plain nlohmann::json sorts its keys and would
  // hide a change of order.
  EXPECT_EQ(
      nlohmann::ordered_json(r).dump(),
      R"({"task_id":"t1","file_path":"/m/a \"b\".mp4","file_name":"会议.mp4",)"
      R"("file_kind":"video","file_size":null,"segments":[)"
      R"({"id":"s1","start_ms":0,"end_ms":1500,"speaker":3,"speaker_name":"主持人","text":"你好"},)"
      R"({"id":"s2","start_ms":1500,"end_ms":18446744073709551615,"speaker":null,)"
      R"("speaker_name":null,"text":"x"}],"created_at_ms":1,"completed_at_ms":2})");

  HistoryRecord rec{"t1", "/a.wav", "a.wav", FileKind::Audio, 42, 1, 2, ""};
  EXPECT_EQ(nlohmann::ordered_json(rec).dump(),
            R"({"task_id":"t1","file_path":"/a.wav","file_name":"a.wav","file_kind":"audio",)"
            R"("file_size":42,"created_at_ms":1,"completed_at_ms":2,"preview":""})");

  // Four different values make swapped fields visible.
  UsageStats u{1, 2, 3, 4};
  EXPECT_EQ(nlohmann::ordered_json(u).dump(),
            R"({"file_count":1,"file_duration_ms":2,"recording_count":3,)"
            R"("recording_duration_ms":4})");
}

TEST(HistoryRecords, FileKindAndUsageSourceTexts) {
  EXPECT_EQ(file_kind_text(FileKind::Audio), "audio");
  EXPECT_EQ(file_kind_text(FileKind::Video), "video");
  EXPECT_EQ(file_kind_from_text("video"), FileKind::Video);
  // Matching is exact and case-sensitive, and unknown text falls back to Audio instead of failing.
  for (const char* other : {"audio", "", "Video", "movie"})
    EXPECT_EQ(file_kind_from_text(other), FileKind::Audio) << other;
  EXPECT_EQ(usage_source_text(UsageSource::File), "file");
  EXPECT_EQ(usage_source_text(UsageSource::Recording), "recording");
}

TEST(HistoryRecords, SegmentTextEditReader) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted as {"s1", "new"}
  };
  // An edit may come as an object, with keys in any order and extra ones ignored, or as an array
  // of exactly two. A null text counts as present with the wrong type, so it gives a type error
  // and not "missing field".
  const Case cases[] = {
      {R"({"id":"s1","text":"new"})", nullptr},
      {R"({"text":"new","id":"s1","extra":5})", nullptr},
      {R"(["s1","new"])", nullptr},
      {R"({"id":"s1"})", "missing field `text`"},
      {R"({"text":"new"})", "missing field `id`"},
      {R"({"id":5,"text":"new"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"s1","text":null})", "invalid type: null, expected a string"},
      {R"(["s1"])", "invalid length 1, expected struct SegmentTextEdit with 2 elements"},
      {R"(["s1","new","x"])", "invalid length 3, expected struct SegmentTextEdit with 2 elements"},
      {R"(["s1",2])", "invalid type: integer `2`, expected a string"},
      {R"("s1")", "invalid type: string \"s1\", expected struct SegmentTextEdit"},
  };
  for (const Case& c : cases) {
    auto r = read_segment_text_edit(nlohmann::json::parse(c.json));
    if (!c.error) {
      // On failure the error is itself the text, so it is streamed and compared directly.
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(*r, (SegmentTextEdit{"s1", "new"})) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace kv::history

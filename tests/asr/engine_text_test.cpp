// The text forms the engines print and the trimming of their results.
#include <gtest/gtest.h>

#include "transcribe_core/asr/debug_text.h"
#include "transcribe_core/asr/engine_support.h"

namespace kv::asr {
namespace {

// Compares exact strings, because the same quoted paths, bracketed lists and audio specs appear in
// the error and log texts that engine tests match word for word. Table rows feed the quoting and
// trimming functions, and the last test takes check_audio_spec through both of its outcomes.
TEST(EngineText, PathsAndListsInDebugForm) {
  struct Case {
    std::string in;
    std::string expected;
  } cases[] = {
      {"/m/model.onnx", "\"/m/model.onnx\""},
      {"C:\\models\\x.onnx", "\"C:\\\\models\\\\x.onnx\""},
      {"a\"b", "\"a\\\"b\""},
      {"", "\"\""},
  };
  // A backslash and a double quote each gain a backslash inside the outer quotes, so an empty path
  // still prints as a visible pair of quotes.
  for (const auto& c : cases) EXPECT_EQ(quoted_path(c.in), c.expected);
  EXPECT_EQ(debug_list(std::vector<int>{5, 0, 17}), "[5, 0, 17]");
  EXPECT_EQ(debug_list(std::vector<int>{}), "[]");
  EXPECT_EQ(quoted_list({"speech", "speech_lengths"}), "[\"speech\", \"speech_lengths\"]");
}

TEST(EngineText, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string expected;
  } cases[] = {
      {"  hello world \t\n", "hello world"},
      {"\xE3\x80\x80你好\xE3\x80\x80", "你好"},  // U+3000 ideographic space
      {"\xC2\xA0x\xE2\x80\xAF", "x"},            // U+00A0, U+202F
      {"\xE2\x96\x81x", "\xE2\x96\x81x"},        // U+2581 is not white space
      {" \r\n\t ", ""},
      {"", ""},
      {"a", "a"},
  };
  // Trimming has to compare whole UTF-8 sequences: U+2581 begins with the same byte E2 as U+202F,
  // yet it must stay.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.expected) << c.in;
}

TEST(EngineText, AudioSpecCheck) {
  EXPECT_TRUE(check_audio_spec("X", *new_audio_buffer({0.0f}, 16000, 1)));
  auto bad = check_audio_spec("X", *new_audio_buffer({0.0f, 0.0f}, 48000, 2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "X expected audio spec AudioSpec { sample_rate: 16000, channels: 1 }, got AudioSpec { "
            "sample_rate: 48000, channels: 2 }");
}

}  // namespace
}  // namespace kv::asr

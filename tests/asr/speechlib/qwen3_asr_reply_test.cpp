// The text side of a Qwen3-ASR run, without a model: the prompt in the
// model's chat form with a language forced its way, the reply's language and
// chat markers taken off, and the rule that says the output has started
// looping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/transcribe/qwen3_asr_reply.h"

namespace transcribe_impl {
namespace {

TEST(Qwen3AsrPrompt, TheAudioAloneInTheUserTurnAndAForcedLanguageAsTheReplysOpening) {
  EXPECT_EQ(qwen3_asr_prompt("<__media__>", ""),
            "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<__media__><|im_end|>\n"
            "<|im_start|>assistant\n");
  EXPECT_EQ(qwen3_asr_prompt("<__media__>", "Chinese"),
            "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<__media__><|im_end|>\n"
            "<|im_start|>assistant\nlanguage Chinese<asr_text>");
}

TEST(Qwen3AsrLanguages, EveryProgramCodeHasTheModelsEnglishNameAndBack) {
  const std::vector<std::string> codes = {"zh", "en", "yue", "ja", "ko", "ar", "de", "fr",
                                          "es", "pt", "id", "it", "ru", "th", "vi", "tr",
                                          "hi", "ms", "nl", "sv", "da", "fi", "pl", "cs",
                                          "fil", "fa", "el", "ro", "hu", "mk"};
  for (const auto& code : codes) {
    const auto name = qwen3_language_name(code);
    ASSERT_TRUE(name.has_value()) << code;
    EXPECT_EQ(qwen3_language_code(*name).value_or(""), code);
  }
  EXPECT_EQ(qwen3_language_name("fil").value_or(""), "Filipino");
  EXPECT_EQ(qwen3_language_name("yue").value_or(""), "Cantonese");
  EXPECT_EQ(qwen3_language_name("zh").value_or(""), "Chinese");
  EXPECT_FALSE(qwen3_language_name("auto").has_value());
  EXPECT_FALSE(qwen3_language_name("tl").has_value());
  EXPECT_FALSE(qwen3_language_code("Klingon").has_value());
}

TEST(Qwen3AsrReply, TheTranscriptAloneWithTheLanguageItNames) {
  struct Case {
    const char* reply;
    const char* text;
    const char* language;
  };
  const Case cases[] = {
      {"language English<asr_text>hello world", "hello world", "en"},
      {"language Chinese<asr_text>你好，世界。", "你好，世界。", "zh"},
      {"language Filipino<asr_text> kumusta ", "kumusta", "fil"},
      // A forced language: the prompt held the opening, the reply is the text.
      {"hello world", "hello world", ""},
      {"hello world<|im_end|>", "hello world", ""},
      {"language English<asr_text>hello<|endoftext|> world<|im_end|>\n", "hello world", "en"},
      // The model opened again after a forced opening: the last one counts.
      {"language English<asr_text>language English<asr_text>again", "again", "en"},
      {"language Klingon<asr_text>qapla'", "qapla'", ""},
      {"language None<asr_text>", "", ""},
      {"", "", ""},
      // An unclosed marker is text.
      {"a <| b", "a <| b", ""},
      {"x<|im_start|>assistant\ny", "xassistant\ny", ""},
  };
  for (const auto& c : cases) {
    const Qwen3Reply r = parse_qwen3_reply(c.reply);
    EXPECT_EQ(r.text, c.text) << c.reply;
    EXPECT_EQ(r.language, c.language) << c.reply;
  }
}

TEST(Qwen3AsrRepetition, ALoopOfAFewTokensIsRepetitionVariedTextIsNot) {
  std::vector<int> loop, varied, short_loop;
  for (int i = 0; i < 40; ++i) loop.push_back(100 + i % 3);
  for (int i = 0; i < 40; ++i) varied.push_back(100 + i);
  for (int i = 0; i < 31; ++i) short_loop.push_back(7);
  EXPECT_TRUE(tokens_repeating(loop));
  EXPECT_FALSE(tokens_repeating(varied));
  EXPECT_FALSE(tokens_repeating(short_loop));  // fewer than the window: not yet
  short_loop.push_back(7);
  EXPECT_TRUE(tokens_repeating(short_loop));
  // Only the last window counts: a loop that ended is no longer repetition.
  std::vector<int> ended = loop;
  for (int i = 0; i < 32; ++i) ended.push_back(500 + i);
  EXPECT_FALSE(tokens_repeating(ended));
}

}  // namespace
}  // namespace transcribe_impl

// The SenseVoice engine on the generated models (real ONNX Runtime) and its CTC
// collapse, frame argmax and language table.
#include "transcribe_core/asr/sensevoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "asr_test_support.h"

namespace kv {
namespace {

using asr_test::EngineTest;
using asr_test::kElevenFrames;
using asr_test::model_files;
using asr_test::tone;

// Checks the SenseVoice engine on generated models and, separately, the small functions its
// decoding is made of. A call turns audio into feature frames, runs the model, limits the rows to
// the valid ones, skips the four prompt rows, takes the best id of each remaining frame and
// collapses the ids into tokens with times; plain text is those tokens joined and trimmed. The
// engine tests pin this whole path with known ids per frame, and the last three tests pin the
// collapse, the argmax and the row limit on hand-made input.
const std::string kB = "\xE2\x96\x81";  // U+2581

class SenseVoice : public EngineTest {};

// Keeps the concrete type, since the tests also call transcribe_timed and vocabulary. A failed
// load is recorded here and gives null, so callers assert the pointer first.
std::shared_ptr<SenseVoiceEngine> load(const std::string& folder) {
  auto e = load_sensevoice(model_files(folder));
  EXPECT_TRUE(e) << folder << ": " << e.error();
  return e ? *e : nullptr;
}

TEST_F(SenseVoice, GivesTimedTokensAtSixtyMillisecondSpacing) {
  auto engine = load("sensevoice");
  ASSERT_TRUE(engine);
  // Eleven frames after the prompt: ids 3 3 0 4 0 3 3 0 4 0 3.
  auto tokens = engine->transcribe_timed(tone(kElevenFrames), TranscribeLanguage::Zh);
  ASSERT_TRUE(tokens) << tokens.error();
  // A token takes the time of the first frame of its run: frame k maps to 60 * k - 30 ms, held at
  // 0 for k = 0. The runs here start at k = 0, 3, 5, 8 and 10, which gives 0, 150, 270, 450 and
  // 570.
  const std::vector<TimedToken> expected{
      {" hello", 0}, {" world", 150}, {" hello", 270}, {" world", 450}, {" hello", 570}};
  EXPECT_EQ(*tokens, expected);
  auto text = engine->transcribe(tone(kElevenFrames), TranscribeLanguage::Zh);
  ASSERT_TRUE(text) << text.error();
  // The tokens are joined as they are, their own leading spaces separate the words, and the first
  // of those spaces is trimmed.
  EXPECT_EQ(*text, "hello world hello world hello");
}

TEST_F(SenseVoice, DropsTagsAndIdsBeyondTheVocabulary) {
  auto engine = load("sensevoice_tags");
  ASSERT_TRUE(engine);
  auto tokens = engine->transcribe_timed(tone(kElevenFrames), TranscribeLanguage::Auto);
  ASSERT_TRUE(tokens) << tokens.error();
  // k: 0 <|en|> dropped, 1 hello, 2 <|withitn|> dropped, 3 hello again (after a
  // tag), 4 "<x>" kept, 5 id 66 (no text), 6 world, 7 repeat, 8 中, 9 tie of
  // ids 3 and 4 -> the lower, 10 NaN beside the blank -> the blank.
  const std::vector<TimedToken> expected{{" hello", 30},  {" hello", 150}, {"<x>", 210},
                                         {" world", 330}, {"中", 450},     {" hello", 510}};
  EXPECT_EQ(*tokens, expected);
  auto text = engine->transcribe(tone(kElevenFrames), TranscribeLanguage::Auto);
  ASSERT_TRUE(text) << text.error();
  // No separator is added between tokens, so "<x>" and 中 stick to the word before them, as neither
  // carries a leading space.
  EXPECT_EQ(*text, "hello hello<x> world中 hello");
}

TEST_F(SenseVoice, SendsTheLanguageIdAndTextnormFourteen) {
  // The echo model's text is "L" + language, then "L" + textnorm.
  auto engine = load("sensevoice_echo");
  ASSERT_TRUE(engine);
  struct Case {
    TranscribeLanguage language;
    const char* expected;
  } cases[] = {
      {TranscribeLanguage::Auto, "L0L14"}, {TranscribeLanguage::Zh, "L3L14"},
      {TranscribeLanguage::En, "L4L14"},   {TranscribeLanguage::Yue, "L7L14"},
      {TranscribeLanguage::Ja, "L11L14"},  {TranscribeLanguage::Ko, "L12L14"},
      {TranscribeLanguage::Fr, "L0L14"},   {TranscribeLanguage::Mk, "L0L14"},
  };
  // French and Mk have no id of their own and fall back to 0, the same as Auto. The second number
  // stays 14 whatever the language.
  for (const auto& c : cases) {
    auto text = engine->transcribe(tone(kElevenFrames), c.language);
    ASSERT_TRUE(text) << c.expected << ": " << text.error();
    EXPECT_EQ(*text, c.expected);
  }
}

TEST_F(SenseVoice, LanguageTable) {
  using L = TranscribeLanguage;
  // Walks the whole enum by number, so a language that gains an id of its own must be added to the
  // expected table as well. This relies on the values running from 0 without gaps.
  for (int i = 0; i < kTranscribeLanguageCount; ++i) {
    const auto l = static_cast<L>(i);
    const std::int32_t expected = l == L::Zh    ? 3
                                  : l == L::En  ? 4
                                  : l == L::Yue ? 7
                                  : l == L::Ja  ? 11
                                  : l == L::Ko  ? 12
                                                : 0;
    EXPECT_EQ(sensevoice_language_id(l), expected) << i;
  }
}

TEST_F(SenseVoice, FewValidFramesGiveAnEmptyResultNotAnError) {
  struct Case {
    const char* folder;
    std::size_t samples;
    std::size_t expected_tokens;
  } cases[] = {
      {"sensevoice_lens4", kElevenFrames, 0},          // encoder_out_lens 4
      {"sensevoice_lens_negative", kElevenFrames, 0},  // encoder_out_lens -3
      {"sensevoice_lens_large", kElevenFrames, 5},     // cut to the 15 rows there are
  };
  // The model gives 15 rows for eleven frames, because four prompt rows come first. A length of 4
  // therefore covers the prompt alone and leaves no frame to decode, while a length that is too
  // large is cut to 15 and gives the usual five tokens.
  for (const auto& c : cases) {
    auto engine = load(c.folder);
    ASSERT_TRUE(engine);
    auto tokens = engine->transcribe_timed(tone(c.samples), TranscribeLanguage::Auto);
    ASSERT_TRUE(tokens) << c.folder << ": " << tokens.error();
    EXPECT_EQ(tokens->size(), c.expected_tokens) << c.folder;
    auto text = engine->transcribe(tone(c.samples), TranscribeLanguage::Auto);
    ASSERT_TRUE(text) << c.folder << ": " << text.error();
    EXPECT_EQ(text->empty(), c.expected_tokens == 0) << c.folder;
  }
}

TEST_F(SenseVoice, EmptyAudioIsEmptyAndWrongAudioIsRefused) {
  auto engine = load("sensevoice");
  ASSERT_TRUE(engine);
  // Empty audio succeeds with an empty result, but 100 samples, too few for one frame, are an
  // error in the table below.
  auto tokens = engine->transcribe_timed(asr_test::empty_audio(), TranscribeLanguage::Auto);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_TRUE(tokens->empty());
  auto text = engine->transcribe(asr_test::empty_audio(), TranscribeLanguage::Auto);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");

  struct Case {
    AudioBuffer audio;
    std::string expected;
  } cases[] = {
      {tone(4410, 44100, 1),
       "SenseVoiceEngine expected audio spec AudioSpec { sample_rate: 16000, channels: 1 }, got "
       "AudioSpec { sample_rate: 44100, channels: 1 }"},
      {tone(1600, 16000, 2),
       "SenseVoiceEngine expected audio spec AudioSpec { sample_rate: 16000, channels: 1 }, got "
       "AudioSpec { sample_rate: 16000, channels: 2 }"},
      {tone(100), "音频太短，无法提取特征"},
  };
  // Both entry points must refuse the same audio with the same text.
  for (const auto& c : cases) {
    auto timed = engine->transcribe_timed(c.audio, TranscribeLanguage::Auto);
    ASSERT_FALSE(timed) << c.expected;
    EXPECT_EQ(timed.error().message, c.expected);
    auto plain = engine->transcribe(c.audio, TranscribeLanguage::Auto);
    ASSERT_FALSE(plain) << c.expected;
    EXPECT_EQ(plain.error().message, c.expected);
  }
}

TEST_F(SenseVoice, BadModelOutputsGiveErrorTextsNotCrashes) {
  struct Case {
    const char* folder;
    std::string expected;
  } cases[] = {
      {"sensevoice_rank2", "ctc_logits 维度错误: [15, 64]"},
      {"sensevoice_no_lens", "推理任务失败: the model has no output \"encoder_out_lens\""},
      {"sensevoice_no_ctc_logits", "推理任务失败: the model has no output \"ctc_logits\""},
      {"sensevoice_empty_lens", "推理任务失败: encoder_out_lens holds no value [0]"},
      {"sensevoice_zero_vocab", "推理任务失败: ctc_logits has no vocabulary [1, 15, 0]"},
      {"sensevoice_zero_batch", "推理任务失败: ctc_logits has no batch entry [0, 15, 64]"},
      {"sensevoice_nan", "推理任务失败: ctc_logits row 4 is all NaN"},
  };
  // Rows in these texts are counted from the start of the model's output, prompt included, so row
  // 4 is the first audio frame.
  for (const auto& c : cases) {
    auto engine = load(c.folder);
    ASSERT_TRUE(engine) << c.folder;
    auto tokens = engine->transcribe_timed(tone(kElevenFrames), TranscribeLanguage::Auto);
    ASSERT_FALSE(tokens) << c.folder;
    EXPECT_EQ(tokens.error().message, c.expected) << c.folder;
  }
}

TEST_F(SenseVoice, ConstantAnswersAndTheTimedView) {
  auto engine = load("sensevoice");
  ASSERT_TRUE(engine);
  const AsrEngine& e = *engine;
  EXPECT_EQ(e.engine_type(), AsrEngineType::of(AsrEngineType::Kind::SenseVoice));
  EXPECT_EQ(e.audio_spec(), (AudioSpec{16000, 1}));
  // 400000 samples are 25 seconds at 16000 Hz.
  EXPECT_EQ(e.max_input_samples(), std::optional<std::size_t>(400000));
  EXPECT_FALSE(e.needs_reload());
  // The timed view is the engine object itself, so it must not be used after the engine is gone.
  EXPECT_EQ(e.as_timed(), engine.get());
  EXPECT_EQ(engine->vocabulary().size(), 64u);
}

TEST_F(SenseVoice, LongerThanTheLimitStillRunsInOnePiece) {
  auto engine = load("sensevoice");
  ASSERT_TRUE(engine);
  // One second over the stated limit. The limit is information for the caller: transcribe_timed
  // neither refuses nor cuts the audio, as the token count below shows.
  auto tokens = engine->transcribe_timed(tone(400000 + 16000), TranscribeLanguage::Auto);
  ASSERT_TRUE(tokens) << tokens.error();
  // 2598 filter-bank frames -> 433 LFR frames: 86 full cycles of 5 give 2 tokens
  // each ("hello", "world"), the last 3 frames (3 3 0) one more.
  EXPECT_EQ(tokens->size(), 2u * 86 + 1);
  // The 86 full cycles cover frames 0 to 429, so the last token starts at frame 430, which is
  // 25770 ms.
  EXPECT_EQ(tokens->back().ms, 60u * 430 - 30);
}

TEST(SenseVoiceDecoding, CollapsesRepeatsBlanksAndTags) {
  // Ids 3 and 4 begin with U+2581, which becomes a space in the token text. The list has nine
  // entries, so id 40 in the cases lies outside it.
  std::vector<std::string> vocab{"<blank>", "<s>",    "</s>", kB + "hello", kB + "world",
                                 "x",       "<|zh|>", "<y>",  "a"};
  struct Case {
    const char* name;
    std::vector<std::size_t> ids;
    std::vector<TimedToken> expected;
  } cases[] = {
      {"repeat after a blank", {0, 5, 5, 0, 5}, {{"x", 30}, {"x", 210}}},
      {"times of k 0 1 2", {5, 8, 5}, {{"x", 0}, {"a", 30}, {"x", 90}}},
      {"tag dropped and resets", {5, 6, 5}, {{"x", 0}, {"x", 90}}},
      {"beyond the vocabulary dropped and resets", {5, 40, 5}, {{"x", 0}, {"x", 90}}},
      {"< without | is text", {7}, {{"<y>", 0}}},
      {"word boundaries become spaces", {3, 4}, {{" hello", 0}, {" world", 30}}},
      {"blanks only", {0, 0}, {}},
      {"nothing", {}, {}},
  };
  // A token is dropped when its id equals that of the frame just before. Blanks, tags and unknown
  // ids give no text but still count as that previous frame, so in {5, 6, 5} the second "x" is
  // new, at 60 * 2 - 30 = 90 ms.
  for (const auto& c : cases) {
    EXPECT_EQ(ctc_collapse_tokens(c.ids, vocab), c.expected) << c.name;
  }
}

TEST(SenseVoiceDecoding, FrameArgmaxFirstMaximumAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> row;
    std::optional<std::size_t> expected;
  } cases[] = {
      {{0, 5, 1, 5}, 1}, {{nan, 1, 2}, 2},           {{2, nan, 1}, 0},
      {{-inf, -inf}, 0}, {{nan, nan}, std::nullopt},
  };
  // Ties go to the lowest index, here 1 for the two fives, whereas Paraformer's scripted tie goes
  // to the higher id. NaN entries are passed over, and only a row made of nothing else has no
  // answer. A row of negative infinities still yields 0, so a search that starts from negative
  // infinity and wants a strictly greater value would miss it.
  for (const auto& c : cases) EXPECT_EQ(sensevoice_frame_argmax(c.row), c.expected);
}

TEST(SenseVoiceDecoding, ValidFrames) {
  struct Case {
    std::size_t rows;
    std::int32_t lens;
    std::size_t expected;
  } cases[] = {{15, 15, 15}, {15, 100, 15}, {15, 4, 4}, {15, -3, 0}, {15, 0, 0}};
  // The length is signed and must be raised to 0 before it is compared as an unsigned size;
  // otherwise -3 would turn into a huge number and select all 15 rows.
  for (const auto& c : cases) {
    EXPECT_EQ(sensevoice_valid_frames(c.rows, c.lens), c.expected) << c.lens;
  }
}

}  // namespace
}  // namespace kv

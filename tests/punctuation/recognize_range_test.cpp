// Per-range recognition on the generated SenseVoice (timed), Paraformer (plain)
// and CT-Transformer models; a scripted engine only for failures and texts the
// generated models cannot produce.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>

#include "base/log.h"
#include "punctuation_test_support.h"
#include "runtime/runtime.h"
#include "test_models/test_models.h"
#include "transcribe_core/recognize.h"

namespace kv {
namespace {

Runtime& runtime() {
  static Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 2});
  return rt;
}

// Makes a 440 Hz sine with interleaved channels. Integer division by channels turns the sample
// index into a frame index, so both channels of a stereo frame carry the same value. Two seconds
// at 44100 Hz stereo are 2000 * 44100 / 1000 = 88200 frames, or 176400 samples.
AudioBuffer tone(std::uint64_t ms, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
  const std::size_t frames = ms * rate / 1000;
  std::vector<float> s(frames * channels);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i / channels) /
                           static_cast<float>(rate));
  }
  return *new_audio_buffer(std::move(s), rate, channels);
}

// Installs the ONNX runtime before creating the engine. A failed load is recorded as a test
// failure and comes back as null, so callers assert on the pointer before they start a range.
std::shared_ptr<const AsrEngine> load_asr(AsrEngineType::Kind kind, const std::string& folder) {
  testing::install_test_onnx_runtime();
  auto e = DefaultAsrEngineFactory().create(AsrEngineType::of(kind),
                                            asr_model_files(testing::test_model_dir(folder)), true);
  EXPECT_TRUE(e) << folder << ": " << (e ? std::string() : e.error().message);
  return e ? *e : nullptr;
}

// Hands the loaded CtTransformer on as the engine interface that recognize_range takes; it is null
// when the model did not load.
std::shared_ptr<const PunctuationEngine> load_punctuation(const std::string& folder) {
  return punct_test::load_model(folder);
}

// A recogniser that answers from a script, one answer per call, and records
// the language and length of every call.
class ScriptedAsr : public TimedAsrEngine {
 public:
  // A limit of nullopt means the engine accepts input of any length. The timed flag only decides
  // what as_timed() returns, so one class can drive either path.
  ScriptedAsr(std::optional<std::size_t> limit, bool timed) : limit_(limit), timed_(timed) {}
  // Answers are handed out first in, first out, and the two paths have separate queues. Queue them
  // with the method that matches the timed flag, or the run finds an empty script.
  void answer(CoreResult<std::string> text) { texts_.push_back(std::move(text)); }
  void answer_timed(CoreResult<std::vector<TimedToken>> t) {
    timed_answers_.push_back(std::move(t));
  }

  AsrEngineType engine_type() const override { return AsrEngineType::custom("scripted"); }
  AudioSpec audio_spec() const override { return {16000, 1}; }
  std::optional<std::size_t> max_input_samples() const override { return limit_; }
  bool needs_reload() const override { return false; }
  CoreResult<std::string> transcribe(const AudioBuffer& audio,
                                     TranscribeLanguage language) const override {
    std::lock_guard lock(mu_);
    // The call is recorded before the script is looked at, so calls() also counts the ones that
    // end in an error.
    calls_.push_back({audio.frames(), language});
    // A call beyond the script is an ordinary engine error. With the default options
    // recognize_range skips it with a warning, so a test with too few answers shows up as missing
    // lines and not as a failed result.
    if (texts_.empty()) return TranscribeCoreError("script exhausted");
    auto r = std::move(texts_.front());
    texts_.pop_front();
    return r;
  }
  // This is the switch between the paths: null makes recognize_range use transcribe(), although
  // the class always implements the timed interface too.
  const TimedAsrEngine* as_timed() const override { return timed_ ? this : nullptr; }
  CoreResult<std::vector<TimedToken>> transcribe_timed(const AudioBuffer& audio,
                                                       TranscribeLanguage language) const override {
    std::lock_guard lock(mu_);
    calls_.push_back({audio.frames(), language});
    if (timed_answers_.empty()) return TranscribeCoreError("script exhausted");
    auto r = std::move(timed_answers_.front());
    timed_answers_.pop_front();
    return r;
  }
  struct Call {
    std::size_t frames;
    TranscribeLanguage language;
  };
  // Returns a copy taken under the lock, so the test thread never reads the vector while a runtime
  // thread may be adding to it.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::optional<std::size_t> limit_;
  bool timed_;
  // The engine interface is const, yet each call consumes an answer and logs itself, so the lock
  // and the state it guards must be mutable.
  mutable std::mutex mu_;
  mutable std::deque<CoreResult<std::string>> texts_;
  mutable std::deque<CoreResult<std::vector<TimedToken>>> timed_answers_;
  mutable std::vector<Call> calls_;
};

// The arguments of one recognize_range call. Tests fill it by position, so reordering the fields
// would change the meaning of the initialisers below. The index counts from 0 while the log counts
// from 1: index 2 is logged as index=3.
struct RangeCall {
  std::shared_ptr<const AsrEngine> asr;
  std::shared_ptr<const PunctuationEngine> punctuation;
  SpeechRange range;
  std::optional<std::size_t> speaker;
  std::vector<SpeakerSegment> segments;
  RecognizeOptions options;
  std::size_t index = 0;
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;

  // The tone is made exactly as long as the range, so chunk times derived from the audio and from
  // the range agree. Rate and channels describe the input; they may differ from what the engine
  // wants.
  CoreResult<std::vector<TimedLine>> go() const {
    return runtime().block_on(recognize_range(asr, punctuation,
                                              tone(range.end_ms - range.start_ms, rate, channels),
                                              range, speaker, segments, options, index));
  }
};

// Sixty seconds are cut into three chunks of 20 s, each with its own timed_asr_done entry carrying
// absolute times.
TEST(RecognizeRange, SixtySecondsOnSenseVoiceGiveThreeTimedChunks) {
  auto asr = load_asr(AsrEngineType::Kind::SenseVoice, "sensevoice");
  ASSERT_TRUE(asr);
  log::ScopedCapture cap;
  RangeCall run{asr, std::make_shared<PassthroughPunctuation>(), {100000, 160000}, 1, {}, {}};
  run.segments = {{100000, 160000, 4}};  // not consulted on the timed path
  auto lines = run.go();
  ASSERT_TRUE(lines) << lines.error();
  const auto done = cap->matching("timed_asr_done");
  ASSERT_EQ(done.size(), 3u);
  const std::uint64_t starts[] = {100000, 120000, 140000};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(done[k].level, log::Level::Info);
    EXPECT_EQ(done[k].target, kRecognizeLogTarget);
    // rfind with position 0 tests for a prefix: the number after "lines=" stays open, because it
    // depends on the model's output.
    EXPECT_EQ(
        done[k].message.rfind(
            fmt::format(
                "[transcribe_core][segment] timed_asr_done index=1 start_ms={} end_ms={} lines=",
                starts[k], starts[k] + 20000),
            0),
        0u)
        << done[k].message;
  }
  // The token at 0 ms of each chunk starts a line at that chunk's start; every
  // line stays inside its chunk and carries the range speaker.
  ASSERT_FALSE(lines->empty());
  for (std::uint64_t s : starts) {
    const auto it = std::find_if(lines->begin(), lines->end(),
                                 [&](const TimedLine& l) { return l.start_ms == s; });
    ASSERT_NE(it, lines->end()) << s;
    EXPECT_EQ(it->text.rfind("hello", 0), 0u) << it->text;
  }
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const auto& l = (*lines)[i];
    EXPECT_EQ(l.speaker, std::optional<std::size_t>(1));
    EXPECT_EQ(l.raw_text, l.text);
    EXPECT_LE(l.start_ms, l.end_ms);
    // Integer division finds the chunk a line began in: a start of 123400 gives 23400 / 20000 = 1,
    // so that line has to end by 140000.
    const std::uint64_t chunk_start = starts[(l.start_ms - 100000) / 20000];
    EXPECT_LE(l.end_ms, chunk_start + 20000) << l;
    if (i > 0) {
      EXPECT_LE((*lines)[i - 1].start_ms, l.start_ms);
    }
  }
  // The timed path builds its lines from tokens and logs no punctuation step.
  EXPECT_TRUE(cap->matching("punct_done").empty());
}

// Follows one chunk through conversion, recognition and punctuation, with the raw and the
// punctuated text kept side by side in the line.
TEST(RecognizeRange, PlainPathPunctuatesOneLinePerChunk) {
  auto asr = load_asr(AsrEngineType::Kind::ParaformerChinese, "paraformer_zh");
  auto punct = load_punctuation("punc_ct_transformer");
  ASSERT_TRUE(asr && punct);
  log::ScopedCapture cap;
  // 44.1 kHz stereo is converted to the engine's 16 kHz mono first.
  RangeCall run{asr, punct, {5000, 7000}, 0, {}, {}, 2, 44100, 2};
  auto lines = run.go();
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], (TimedLine{0, "你 好 世 界", "你好，世界。", 5000, 7000}));
  const auto asr_done = cap->matching("asr_done");
  ASSERT_EQ(asr_done.size(), 1u);
  EXPECT_EQ(asr_done[0].message.rfind("[transcribe_core][segment] asr_done index=3 elapsed_ms=", 0),
            0u);
  // Lengths are in UTF-8 bytes: four characters of 3 bytes and three spaces make 15.
  EXPECT_NE(asr_done[0].message.find(" raw_len=15"), std::string::npos) << asr_done[0].message;
  const auto punct_done = cap->matching("punct_done");
  ASSERT_EQ(punct_done.size(), 1u);
  // The punctuated text drops the spaces and has six characters of 3 bytes, hence 18.
  EXPECT_NE(punct_done[0].message.find(" raw_len=15 text_len=18"), std::string::npos)
      << punct_done[0].message;
}

TEST(RecognizeRange, PlainPathSpeakerFromOverlapWithTheWholeRange) {
  auto asr = load_asr(AsrEngineType::Kind::ParaformerChinese, "paraformer_zh");
  ASSERT_TRUE(asr);
  auto pass = std::make_shared<PassthroughPunctuation>();
  // Overlap is measured inside this range. In the "largest overlap" case, the segment 0-1500
  // shares 500 ms with it and 1500-3000 shares 1500 ms, so speaker 1 wins. In the "equal overlaps"
  // case both share 1000 ms and the one listed later is taken.
  const SpeechRange range{1000, 3000};
  struct Case {
    std::string name;
    std::optional<std::size_t> range_speaker;
    std::vector<SpeakerSegment> segments;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"no segments", std::nullopt, {}, std::nullopt},
      {"range speaker wins", 7, {{1000, 3000, 2}}, 7},
      {"largest overlap", std::nullopt, {{0, 1500, 0}, {1500, 3000, 1}}, 1},
      {"equal overlaps: the later segment", std::nullopt, {{1000, 2000, 5}, {2000, 3000, 3}}, 3},
      {"touching only never counts", std::nullopt, {{0, 1000, 0}, {3000, 4000, 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    RangeCall run{asr, pass, range, c.range_speaker, c.segments, {}};
    auto lines = run.go();
    ASSERT_TRUE(lines) << c.name << ": " << lines.error();
    ASSERT_EQ(lines->size(), 1u) << c.name;
    EXPECT_EQ((*lines)[0].speaker, c.expected) << c.name;
  }
}

// The speaker is chosen once for the whole range and not per chunk. Speaker 0 covers 1000 ms and
// speaker 1 covers 2000 ms, so even the first chunk, which lies entirely in speaker 0's segment,
// is given to speaker 1.
TEST(RecognizeRange, SplitPlainRangeKeepsOneSpeakerAndChunkTimes) {
  auto asr = std::make_shared<ScriptedAsr>(16000, false);  // 1 s per chunk
  // The blanks around the first answer are trimmed from raw_text as well as from text.
  for (const char* t : {" 你好 ", "世界", "我们"}) asr->answer(std::string(t));
  RangeCall run{asr,
                std::make_shared<PassthroughPunctuation>(),
                {0, 3000},
                std::nullopt,
                {{0, 1000, 0}, {1000, 3000, 1}},
                {}};
  run.options.language = TranscribeLanguage::Yue;
  auto lines = run.go();
  ASSERT_TRUE(lines) << lines.error();
  const std::vector<TimedLine> expected{{1, "你好", "你好", 0, 1000},
                                        {1, "世界", "世界", 1000, 2000},
                                        {1, "我们", "我们", 2000, 3000}};
  EXPECT_EQ(*lines, expected);
  // The 3 s range is cut at the engine's limit of 16000 samples, and every chunk is passed on with
  // the requested language.
  for (const auto& call : asr->calls()) {
    EXPECT_EQ(call.frames, 16000u);
    EXPECT_EQ(call.language, TranscribeLanguage::Yue);
  }
}

// With default options a failing chunk is logged and skipped. When all three fail the range still
// succeeds, with an empty list of lines.
TEST(RecognizeRange, FailingEngineWithBothSkipFlags) {
  for (bool timed : {false, true}) {
    auto asr = std::make_shared<ScriptedAsr>(16000, timed);
    for (int k = 0; k < 3; ++k) {
      if (timed) {
        asr->answer_timed(TranscribeCoreError("SenseVoice 推理失败: boom"));
      } else {
        asr->answer(TranscribeCoreError("Paraformer 推理失败: boom"));
      }
    }
    log::ScopedCapture cap;
    RangeCall run{asr, std::make_shared<PassthroughPunctuation>(), {0, 3000}, std::nullopt, {}, {}};
    auto lines = run.go();
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_TRUE(lines->empty());
    const auto warns = cap->matching(timed ? "timed_asr_failed" : "asr_failed");
    ASSERT_EQ(warns.size(), 3u) << timed;
    for (const auto& w : warns) {
      EXPECT_EQ(w.level, log::Level::Warn);
      if (timed) {
        EXPECT_EQ(
            w.message.rfind("[transcribe_core][segment] timed_asr_failed index=1 elapsed_ms=", 0),
            0u);
        // The timed warning ends with the engine's message as detail, while the plain one below
        // leaves it out.
        EXPECT_NE(w.message.find(" action=continue detail=SenseVoice 推理失败: boom"),
                  std::string::npos)
            << w.message;
      } else {
        EXPECT_EQ(w.message.rfind("[transcribe_core][segment] asr_failed index=1 elapsed_ms=", 0),
                  0u);
        // " action=continue" with its leading space is 16 characters, so this compares the end of
        // the message.
        EXPECT_EQ(w.message.substr(w.message.size() - 16), " action=continue");
        EXPECT_EQ(w.message.find("boom"), std::string::npos);
      }
    }
  }
}

// The second chunk fails, so the third scripted answer is never asked for, and the line already
// made from the first chunk is not returned: the caller gets only the engine's error.
TEST(RecognizeRange, FirstFailureEndsTheRangeWhenNotSkipped) {
  auto asr = std::make_shared<ScriptedAsr>(16000, false);
  asr->answer(std::string("你好"));
  asr->answer(TranscribeCoreError("Paraformer 推理失败: boom"));
  asr->answer(std::string("世界"));
  RangeCall run{asr, std::make_shared<PassthroughPunctuation>(), {0, 3000}, std::nullopt, {}, {}};
  run.options.continue_on_asr_error = false;
  auto lines = run.go();
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), TranscribeCoreError("Paraformer 推理失败: boom"));
  EXPECT_EQ(asr->calls().size(), 2u);
}

TEST(RecognizeRange, PunctuationFailureKeepsTheRawText) {
  auto asr = load_asr(AsrEngineType::Kind::ParaformerChinese, "paraformer_zh");
  auto broken = load_punctuation("punc_rank2");  // every run fails
  ASSERT_TRUE(asr && broken);
  {
    log::ScopedCapture cap;
    // Default options: the failed punctuation costs only the marks, and the raw text fills both
    // fields.
    RangeCall run{asr, broken, {0, 2000}, std::nullopt, {}, {}};
    auto lines = run.go();
    ASSERT_TRUE(lines) << lines.error();
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ((*lines)[0].raw_text, "你 好 世 界");
    EXPECT_EQ((*lines)[0].text, "你 好 世 界");
    EXPECT_TRUE(cap->matching("punct_done").empty());
  }
  RangeCall strict{asr, broken, {0, 2000}, std::nullopt, {}, {}};
  // Without the fallback the same failure ends the range with the punctuation engine's own
  // message.
  strict.options.keep_raw_text_on_punctuation_error = false;
  auto failed = strict.go();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "punc_logits 维度错误: [4, 6]");
  // A model failure must stay distinguishable from a range in which nobody spoke.
  EXPECT_FALSE(failed.error().no_speech);
}

// A text of blanks only, the ideographic space included, gives a warning and no line, and the
// range still succeeds.
TEST(RecognizeRange, BlankTextsMakeNoLine) {
  auto asr = std::make_shared<ScriptedAsr>(std::nullopt, false);
  asr->answer(std::string(" \u3000\t "));
  log::ScopedCapture cap;
  RangeCall run{asr, load_punctuation("punc_ct_transformer"), {0, 3000}, std::nullopt, {}, {}};
  auto lines = run.go();
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_TRUE(lines->empty());
  ASSERT_EQ(asr->calls().size(), 1u);  // no limit: one chunk for the whole range
  EXPECT_EQ(asr->calls()[0].frames, 48000u);
  const auto empty = cap->matching("asr_empty");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].level, log::Level::Warn);
  // One space, U+3000 in 3 bytes, a tab and another space add up to 6.
  EXPECT_NE(cap->matching("raw_len=6").size(), 0u);  // the untrimmed length
}

// Token times count from the start of their chunk, so the second chunk's 0 becomes 11000. The line
// "我" starts at 10400 and would run 1000 ms, to 11400, but is cut at the chunk's end, 11000. The
// segment for speaker 3 covers the whole range and is still not used: the timed path takes only
// the speaker given with the range.
TEST(RecognizeRange, TimedTokensBecomeAbsoluteAndLinesEndAtTheChunk) {
  auto asr = std::make_shared<ScriptedAsr>(16000, true);
  asr->answer_timed(std::vector<TimedToken>{{"你好", 0}, {"。", 300}, {"我", 400}});
  asr->answer_timed(std::vector<TimedToken>{{"世界", 0}, {"很", 900}});
  RangeCall run{asr,
                std::make_shared<PassthroughPunctuation>(),
                {10000, 12000},
                std::nullopt,
                {{10000, 12000, 3}},
                {}};
  auto lines = run.go();
  ASSERT_TRUE(lines) << lines.error();
  const std::vector<TimedLine> expected{{std::nullopt, "你好。", "你好。", 10000, 10400},
                                        {std::nullopt, "我", "我", 10400, 11000},
                                        {std::nullopt, "世界很", "世界很", 11000, 12000}};
  EXPECT_EQ(*lines, expected);
}

// No engine's text reaches a line unchecked: a plain text cut inside a
// character loses the cut one, other bytes that are not UTF-8 read as U+FFFD,
// in either path.
TEST(RecognizeRange, TextsThatAreNotUtf8BecomeUtf8InBothPaths) {
  auto plain = std::make_shared<ScriptedAsr>(std::nullopt, false);
  // Byte FF can never occur in UTF-8 and becomes U+FFFD. The last two bytes begin a 3-byte
  // character that was cut off; they are dropped, and the space before them is trimmed.
  plain->answer(std::string("MARKER\xFF good \xE4\xB8"));
  RangeCall run{plain, std::make_shared<PassthroughPunctuation>(), {0, 1000}, std::nullopt, {}, {}};
  auto lines = run.go();
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].raw_text, "MARKER\uFFFD good");
  EXPECT_EQ((*lines)[0].text, "MARKER\uFFFD good");

  auto timed = std::make_shared<ScriptedAsr>(std::nullopt, true);
  // Here the cut character is not dropped: each of its two bytes becomes its own U+FFFD, as does
  // the stray 80. The tokens are 300 ms apart and so join into one line.
  timed->answer_timed(std::vector<TimedToken>{{"a\xE4\xB8", 0}, {"b\x80", 300}});
  RangeCall run_timed{timed, std::make_shared<PassthroughPunctuation>(), {0, 1000}, std::nullopt, {}, {}};
  auto timed_lines = run_timed.go();
  ASSERT_TRUE(timed_lines) << timed_lines.error();
  ASSERT_EQ(timed_lines->size(), 1u);
  EXPECT_EQ((*timed_lines)[0].text, "a\uFFFD\uFFFDb\uFFFD");
}

}  // namespace
}  // namespace kv

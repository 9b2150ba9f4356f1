// Every text the speech library answers is UTF-8, whatever bytes a model's
// tokens glue together: scripted models of both architectures whose texts hold
// cut and invalid sequences, a Qwen3-ASR pair whose reply is made of byte
// tokens and ends inside a character, a random-weight one that answers
// nothing but cut characters; and a Whisper run of any length from one
// sample reads nothing outside the caller's samples (whisper.cpp 1.9.1 itself
// reads 201 of them).
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "library_session_fixture.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;

class ScriptedResultTexts : public LibrarySessionTest {
 protected:
  std::filesystem::path library() const override { return test_library(); }
};

TEST_F(ScriptedResultTexts, CutAndInvalidSequencesComeOutAsUtf8InTheTextAndEachSegment) {
  struct Case {
    std::string text;  // the model's bytes ({segment} starts another segment)
    std::string full;
    std::vector<std::string> segments;
  };
  const std::vector<Case> cases = {
      {"hello \xE4\xB8", "hello ", {"hello "}},                        // cut at the end: dropped
      {"ok\xF0\x9F\x98", "ok", {"ok"}},                                 // three of four bytes
      {"a\xFF" "b\x80", "a\uFFFD" "b\uFFFD", {"a\uFFFD" "b\uFFFD"}},    // never UTF-8
      {"\xE4\xB8 x", "\uFFFD\uFFFD x", {"\uFFFD\uFFFD x"}},             // cut before the end
      {"\xC0\xAF\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", {"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}},
      {"你好", "你好", {"你好"}},
      // A character split between two segments goes with the one it ends in.
      {"a\xE4\xB8{segment}\x96 b", "a世 b", {"a", "世 b"}},
      {"a\xE4\xB8{segment}x", "a\uFFFD\uFFFDx", {"a", "\uFFFD\uFFFDx"}},
      {"a{segment}b\xE4", "ab", {"a", "b"}},
  };
  for (const char* arch : {"whisper", "qwen3_asr"}) {
    for (const auto& c : cases) {
      ScriptedModel m;
      m.arch = arch;
      m.text = c.text;
      const auto path = dir_.write("m.bin", m.content());
      open(path);
      const Run r = run(std::vector<float>(1600, 0.1f));
      EXPECT_EQ(r.status, TRANSCRIBE_OK);
      EXPECT_EQ(r.text, c.full) << arch << ": " << c.full;
      EXPECT_EQ(r.segments, c.segments) << arch << ": " << c.full;
      api().session_free(session_);
      api().model_free(model_);
      session_ = nullptr;
      model_ = nullptr;
    }
  }
  // A partial text at a repetition stop too; one that is nothing but a cut
  // character is no result.
  for (const auto& [partial, expected] :
       std::vector<std::pair<std::string, std::string>>{{"你\xE5", "你"}, {"\xE5\xA5", ""}}) {
    ScriptedModel m;
    m.mode = "repeat";
    m.partial_text = partial;
    open(dir_.write("r.bin", m.content()));
    const Run r = run(std::vector<float>(1600, 0.1f));
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_REPETITION);
    EXPECT_EQ(r.has_result, !expected.empty()) << expected;
    EXPECT_EQ(r.text, expected);
    api().session_free(session_);
    api().model_free(model_);
    session_ = nullptr;
    model_ = nullptr;
  }
}

class Qwen3ByteTokens : public LibrarySessionTest {};

TEST_F(Qwen3ByteTokens, AReplyOfByteTokensIsUtf8WhereverTheRunEnds) {
  // The reply: "hello", E4 B8 96 (世), FF, " world", F0 9F, then its end.
  open(qwen3_pair("scripted_bytes"));
  const auto speech = spoken_samples(dir_.path(), "hello world");
  struct Case {
    std::int32_t tokens;  // the caller's limit; -1: to the reply's end
    std::string text;
  };
  const std::vector<Case> cases = {
      {-1, "hello世\uFFFD world"},  // ends inside a four-byte character
      {4, "hello"},
      {5, "hello"},                  // inside 世: its first byte
      {6, "hello"},                  // and its second
      {7, "hello世"},
      {8, "hello世\uFFFD"},
  };
  for (const auto& c : cases) {
    const Run r = run(speech, nullptr, c.tokens);
    EXPECT_EQ(r.status, TRANSCRIBE_OK) << c.tokens;
    EXPECT_EQ(r.text, c.text) << c.tokens;
    EXPECT_EQ(r.segments, std::vector<std::string>{c.text}) << c.tokens;
  }
}

// Low noise that differs from one length to another.
std::vector<float> noise(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.02f * static_cast<float>((i * 7919 + n) % 17) - 0.16f;
  return v;
}

std::string replacements(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\uFFFD";
  return s;
}

TEST_F(Qwen3ByteTokens, ARandomPairOfLeadBytesAnswersUtf8AtEveryLengthAndStop) {
  // The pair chooses nothing but the byte tokens of UTF-8 lead bytes, so its
  // raw reply is never UTF-8: each byte is a character the next one cuts, the
  // last one a character the run ends inside. Once mended, each is U+FFFD but
  // the last, dropped; any other text shows a byte let through or lost.
  const auto pair = qwen3_pair("random_bytes");
  const auto info = nlohmann::json::parse(read_file(pair.parent_path() / "pair.json"));
  ASSERT_EQ(info["output_tokens"].size(), 0xF5u - 0xC2u);
  for (const auto& t : info["output_tokens"]) {
    EXPECT_GE(t["byte"].get<int>(), 0xC2);
    EXPECT_LE(t["byte"].get<int>(), 0xF4);
  }
  open(pair);
  constexpr std::int32_t kLimit = 40;  // past the repetition check's 32 tokens
  for (const std::size_t n : {2u, 100u, 400u, 16000u, 48000u}) {
    const auto samples = noise(n);
    // A forced language and the caller's token limit: a run that ends at the
    // limit, or at a repetition stop before it.
    const Run limited = run(samples, "en", kLimit);
    ASSERT_TRUE(limited.has_result) << n;
    if (limited.status == TRANSCRIBE_OK) {
      EXPECT_EQ(limited.text, replacements(kLimit - 1)) << n;
    } else {
      EXPECT_EQ(limited.status, TRANSCRIBE_ERR_REPETITION) << n;
      EXPECT_EQ(limited.text, replacements(limited.text.size() / 3)) << n;
      EXPECT_LE(limited.text.size() / 3, static_cast<std::size_t>(kLimit - 1)) << n;
    }
    EXPECT_EQ(limited.segments, std::vector<std::string>{limited.text}) << n;
    // The model says the language: the reply has no language to take off
    // and no end, so the run gives up at a repetition or the reply's limit.
    const Run open_ended = run(samples);
    EXPECT_EQ(open_ended.status, TRANSCRIBE_ERR_REPETITION) << n;
    ASSERT_TRUE(open_ended.has_result) << n;
    EXPECT_FALSE(open_ended.text.empty()) << n;
    EXPECT_EQ(open_ended.text, replacements(open_ended.text.size() / 3)) << n;
    EXPECT_EQ(open_ended.segments, std::vector<std::string>{open_ended.text}) << n;
  }
}

// Samples that end where readable memory ends: a read past the last one
// faults, in any build.
class GuardedSamples {
 public:
  GuardedSamples() {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    base_ = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(::mprotect(static_cast<char*>(base_) + page_, page_, PROT_NONE), 0);
  }
  ~GuardedSamples() { ::munmap(base_, 2 * page_); }
  // `n` samples of low noise, the last one just before the guard page.
  const float* take(std::size_t n) {
    float* end = reinterpret_cast<float*>(static_cast<char*>(base_) + page_);
    float* first = end - n;
    for (std::size_t i = 0; i < n; ++i) first[i] = 0.01f * static_cast<float>((i * 7919) % 13) - 0.06f;
    return first;
  }
  std::size_t capacity() const { return page_ / sizeof(float); }

 private:
  std::size_t page_ = 0;
  void* base_ = nullptr;
};

class WhisperShortRuns : public LibrarySessionTest {};

TEST_F(WhisperShortRuns, EveryCountFromOneSampleRunsCleanToAnEmptyText) {
  open(tiny_whisper_model());
  GuardedSamples guarded;
  ASSERT_GE(guarded.capacity(), 400u);
  for (std::int32_t n = 1; n <= 400; ++n) {
    const Run r = run(guarded.take(static_cast<std::size_t>(n)), n, "en");
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << n;
    EXPECT_TRUE(r.has_result) << n;
    EXPECT_EQ(r.text, "") << n;
  }
  // The session still runs speech afterwards.
  EXPECT_EQ(run(spoken_samples(dir_.path(), "hello world"), "en").text, kTinyWhisperText);
}

}  // namespace
}  // namespace kv::transcribe_cpp

// The product library over llama.cpp, opened with dlopen as the program opens
// it, on the generated Qwen3-ASR pairs: a pair loads as one model with what a
// run holds, the reply comes back as the transcript alone (with a language
// forced or said by the model), a loop ends with the repetition status, the
// same audio gives the same text, each audio window gives the model's own
// count of tokens, an abort waits for at most one audio window, input
// llama.cpp would die or decode garbage on is refused, and every broken pair
// is refused with the file and the reason; each malformed pair of the
// generated table (a key of another type, a count out of bounds, a tensor of
// another shape or type...) is refused in a process of its own, which neither
// aborts nor crashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "library_session_fixture.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;
namespace fs = std::filesystem;

class Qwen3AsrLibrary : public LibrarySessionTest {
 protected:
  // The speech clip laid end to end until it lasts `seconds`.
  std::vector<float> speech_lasting(double seconds) {
    const std::vector<float> once = spoken_samples(dir_.path(), "hello world, this is a test");
    std::vector<float> out;
    const auto want = static_cast<std::size_t>(seconds * 16000);
    while (out.size() < want) out.insert(out.end(), once.begin(), once.end());
    out.resize(want);
    return out;
  }
};

TEST_F(Qwen3AsrLibrary, APairLoadsAsOneModelThatHoldsWhatItsLimitsSay) {
  open(qwen3_pair("scripted"));
  EXPECT_STREQ(api().model_arch_string(model_), "qwen3_asr");
  EXPECT_STREQ(api().model_backend(model_), "cpu");
  const transcribe_session_limits l = limits();
  EXPECT_EQ(l.sample_rate, 16000);
  EXPECT_EQ(l.max_text_tokens, 1024);
  // A context sized to the program's ranges with 1,024 positions kept for the
  // reply: never less than 30 s.
  EXPECT_GE(l.max_audio_ms, 30000);
  EXPECT_LE(l.max_audio_ms, 300000);
  EXPECT_EQ(l.max_audio_ms % 1000, 0);

  // All of it fits one run; a sample more is refused before the model sees it.
  std::vector<float> longest(static_cast<std::size_t>(l.max_audio_ms) * 16, 0.01f);
  for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = 0.1f * std::sin(0.05f * i);
  const Run full = run(longest);
  EXPECT_EQ(full.status, TRANSCRIBE_OK);
  EXPECT_EQ(full.text, kScriptedQwen3Text);
  longest.push_back(0.0f);
  EXPECT_EQ(run(longest).status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
}

TEST_F(Qwen3AsrLibrary, TheReplyIsTheTranscriptAloneWithTheLanguageForcedOrSaid) {
  open(qwen3_pair("scripted"));
  const auto speech = spoken_samples(dir_.path(), "hello world");
  struct Case {
    const char* language;  // passed to the run
    const char* reported;  // the result's language
  };
  const Case cases[] = {
      {nullptr, "en"},  // the model says English
      {"auto", "en"},
      {"en", "en"},     // forced: the prompt ends "language English<asr_text>"
      {"zh", "zh"},
      {"yue", "yue"},
      {"fil", "fil"},   // Filipino, as the model names it
      {"tl", "en"},     // a code the model does not know: it says
  };
  for (const auto& c : cases) {
    const Run r = run(speech, c.language);
    const std::string which = c.language ? c.language : "(none)";
    EXPECT_EQ(r.status, TRANSCRIBE_OK) << which;
    EXPECT_EQ(r.text, kScriptedQwen3Text) << which;
    EXPECT_EQ(r.language, c.reported) << which;
  }
  EXPECT_TRUE(library_logged("the model knows no language 'tl': detecting the language instead"));

  // The caller's token limit ends the reply where it says: "language",
  // " English", "<asr_text>", "hello".
  const Run cut = run(speech, nullptr, 4);
  EXPECT_EQ(cut.status, TRANSCRIBE_OK);
  EXPECT_EQ(cut.text, "hello");
}

TEST_F(Qwen3AsrLibrary, ChatMarkersInsideTheReplyAreTakenOut) {
  open(qwen3_pair("scripted_markers"));
  const Run r = run(spoken_samples(dir_.path(), "hello world"));
  EXPECT_EQ(r.status, TRANSCRIBE_OK);
  EXPECT_EQ(r.text, kScriptedQwen3Text);
}

// Both published sizes have heads of 128 for a width of 1024 over 16 heads:
// the key length is read from the file, and the queries are wider than the
// text model.
TEST_F(Qwen3AsrLibrary, HeadsWiderThanTheWidthOverTheHeadsLoadAndRunAsInThePublishedLayouts) {
  const fs::path text = qwen3_pair("scripted_wide_heads");
  const auto info = nlohmann::json::parse(read_file(text.parent_path() / "pair.json"));
  const int width = info.at("n_embd").get<int>(), heads = info.at("n_head").get<int>();
  const int head = info.at("head_dim").get<int>();
  ASSERT_GT(head, width / heads) << "the pair no longer has heads wider than the width over them";
  ASSERT_NO_FATAL_FAILURE(open(text));
  for (const char* language : {static_cast<const char*>(nullptr), "zh"}) {
    const Run r = run(spoken_samples(dir_.path(), "hello world"), language);
    EXPECT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.text, kScriptedQwen3Text);
  }
}

TEST_F(Qwen3AsrLibrary, OutputThatLoopsEndsTheRunWithTheRepetitionStatusAndItsText) {
  open(qwen3_pair("scripted_repeat"));
  const Run r = run(spoken_samples(dir_.path(), "hello world"));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_REPETITION);
  ASSERT_TRUE(r.has_result);
  EXPECT_EQ(r.text.rfind("hello world hello world", 0), 0u) << r.text;
  // It stopped once the loop showed, long before the reply's token limit.
  EXPECT_LT(r.text.size(), 400u);
}

TEST_F(Qwen3AsrLibrary, TheSameAudioGivesTheSameTextAndOtherAudioAnother) {
  open(qwen3_pair("random"));
  const auto hello = spoken_samples(dir_.path(), "hello world");
  const auto other = spoken_samples(dir_.path(), "seven green bottles on the wall");
  const Run first = run(hello, "en", 24);
  const Run second = run(hello, "en", 24);
  const Run third = run(other, "en", 24);
  ASSERT_EQ(first.status, TRANSCRIBE_OK);
  ASSERT_EQ(second.status, TRANSCRIBE_OK);
  ASSERT_EQ(third.status, TRANSCRIBE_OK);
  EXPECT_FALSE(first.text.empty());
  EXPECT_EQ(first.text, second.text);
  EXPECT_NE(first.text, third.text);
}

// The audio tokens of each encoder window, in the order the run decodes
// them: llama.cpp's helper logs one batch a window (a window's tokens are
// fewer than a batch holds).
std::vector<int> audio_tokens_per_window() {
  std::vector<int> out;
  std::lock_guard lock(library_lines_mu());
  const std::string mark = "decoding audio batch ";
  const std::string count = "n_tokens_batch = ";
  for (const auto& l : library_lines()) {
    const auto at = l.find(count);
    if (l.find(mark) != std::string::npos && at != std::string::npos) {
      out.push_back(std::stoi(l.substr(at + count.size())));
    }
  }
  return out;
}

TEST_F(Qwen3AsrLibrary, EachAudioWindowGivesTheTokensOfItsTrueLength) {
  // The model's own count: 100 mel frames a second (one a started 160
  // samples), 8 s windows, chunks of 100 frames giving 13 tokens each, and a
  // partial last chunk of L frames what three stride-2 convolutions leave of
  // it, ((((L - 1) / 2 + 1) - 1) / 2 + 1 - 1) / 2 + 1; never 13 tokens made of
  // padding.
  struct Case {
    const char* name;
    std::int32_t samples;
    std::vector<int> tokens;  // per window
  };
  const Case cases[] = {
      {"1 s", 16000, {13}},
      {"5 s", 80000, {65}},
      {"8 s: one whole window", 128000, {104}},
      {"8.01 s: one frame into a second window", 128160, {104, 1}},
      {"25 s", 400000, {104, 104, 104, 13}},
      {"5.55 s: a chunk of 55 frames", 88800, {65 + 7}},
      {"16,100 samples: a frame begun", 16100, {13 + 1}},
      {"2 samples", 2, {1}},
  };
  open(qwen3_pair("scripted"));
  for (const auto& c : cases) {
    std::vector<float> samples(static_cast<std::size_t>(c.samples));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.05f * i);
    clear_library_lines();
    const Run r = run(samples);
    EXPECT_EQ(r.status, TRANSCRIBE_OK) << c.name;
    EXPECT_EQ(r.text, kScriptedQwen3Text) << c.name;
    EXPECT_EQ(audio_tokens_per_window(), c.tokens) << c.name;
  }
}

TEST_F(Qwen3AsrLibrary, AudioOfWholeChunksGivesTheTextItGaveBeforePartialChunksWereCut) {
  // 7.995 s and 15.995 s are 800 and 1,600 frames: every chunk whole, the
  // encoder's input and tokens as they were when each window's last chunk
  // was padded to 13 tokens. The random pair's texts are the ones that build gave.
  struct Case {
    double seconds;
    std::vector<int> tokens;
    const char* text;
  };
  const Case cases[] = {
      {7.995, {104}, "Chisys helloheyqA EehelloL tex teq hellor"},
      {15.995, {104, 104}, "sys audioushellheVfLlan EngoT ETranscri texr"},
  };
  open(qwen3_pair("random"));
  for (const auto& c : cases) {
    clear_library_lines();
    const Run r = run(speech_lasting(c.seconds), "en", 16);
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << c.seconds;
    EXPECT_EQ(audio_tokens_per_window(), c.tokens) << c.seconds;
    EXPECT_EQ(r.text, c.text) << c.seconds;
  }
}

TEST_F(Qwen3AsrLibrary, AnAbortWaitsForAtMostOneAudioWindow) {
  open(qwen3_pair("random"));
  const auto speech = speech_lasting(31.5);  // four 8 s windows, within what a session holds
  const Run whole = run(speech, "en", 2);
  ASSERT_EQ(whole.status, TRANSCRIBE_OK);
  EXPECT_EQ(library_logged_times("audio slice encoded"), 4);

  // Raised while the first window is being encoded (its line is logged as
  // the pass ends): the run stops before the next window.
  clear_library_lines();
  api().set_abort_callback(
      session_, [](void*) { return library_lines_with("audio slice encoded") >= 1; }, nullptr);
  const Run aborted = run(speech, "en", 2);
  EXPECT_EQ(aborted.status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_FALSE(aborted.has_result);
  EXPECT_EQ(library_logged_times("encoding audio slice"), 1);

  // Raised from another thread: the run stops at the next check.
  AbortGate gate;
  api().set_abort_callback(session_, &AbortGate::never, &gate);
  ASSERT_EQ(run(speech_lasting(3.0), "en", 64).status, TRANSCRIBE_OK);
  const int asked_whole = gate.asked.load();
  AbortGate held;
  api().set_abort_callback(session_, &AbortGate::callback, &held);
  Run stopped;
  std::thread runner([&] { stopped = run(speech_lasting(3.0), "en", 64); });
  {
    std::unique_lock lock(held.mu);
    held.cv.wait(lock, [&] { return held.started; });
    held.raised = true;
    held.cv.notify_all();
  }
  runner.join();
  EXPECT_EQ(stopped.status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_LE(held.asked_after.load(), 8);
  EXPECT_LT(held.asked.load(), asked_whole);

  // The session runs on afterwards.
  api().set_abort_callback(session_, nullptr, nullptr);
  EXPECT_EQ(run(speech_lasting(3.0), "en", 24).status, TRANSCRIBE_OK);
}

TEST_F(Qwen3AsrLibrary, InputLlamaCppWouldDieOrDecodeGarbageOnIsRefused) {
  open(qwen3_pair("scripted"));
  const float one = 0.5f;
  EXPECT_EQ(run(&one, 1).status, TRANSCRIBE_ERR_INPUT_TOO_SHORT);
  EXPECT_EQ(run(&one, 0).status, TRANSCRIBE_ERR_INPUT_TOO_SHORT);
  const auto speech = spoken_samples(dir_.path(), "hello world");
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    std::vector<float> spoiled = speech;
    spoiled[spoiled.size() / 2] = bad;
    const Run r = run(spoiled);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_INPUT) << bad;
    EXPECT_FALSE(r.has_result);
  }
  EXPECT_TRUE(library_logged("is not a finite number"));
  EXPECT_STREQ(api().status_string(TRANSCRIBE_ERR_INPUT_TOO_SHORT),
               "input shorter than the model accepts");
  EXPECT_STREQ(api().status_string(TRANSCRIBE_ERR_INVALID_INPUT),
               "input holds a sample that is not a finite number");
  // Two samples are enough, and the session goes on.
  const float two[] = {0.1f, -0.1f};
  EXPECT_EQ(run(two, 2).status, TRANSCRIBE_OK);
  EXPECT_EQ(run(speech).text, kScriptedQwen3Text);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(Qwen3AsrLibrary, BrokenPairsAreRefusedNamingTheFileAndWhy) {
  const fs::path good = qwen3_pair("scripted");
  const fs::path lone = dir_.path() / "lone" / good.filename();
  fs::create_directories(lone.parent_path());
  fs::copy_file(good, lone);
  const fs::path cut_text = dir_.path() / "cut" / good.filename();
  fs::create_directories(cut_text.parent_path());
  const std::string text_bytes = read_file(good);
  dir_.write("cut/" + good.filename().string(), text_bytes.substr(0, text_bytes.size() - 100));
  fs::copy_file(qwen3_encoder_of(good), qwen3_encoder_of(cut_text));
  const fs::path folder_encoder = dir_.path() / "folder" / good.filename();
  fs::create_directories(qwen3_encoder_of(folder_encoder));
  fs::copy_file(good, folder_encoder);

  struct Case {
    std::string name;
    fs::path path;
    transcribe_status expected;
    std::string detail;  // a piece of the library's log line
  };
  const std::vector<Case> cases = {
      {"encoder missing", lone, TRANSCRIBE_ERR_FILE_NOT_FOUND,
       "the audio encoder " + qwen3_encoder_of(lone).string() + " is missing"},
      {"encoder truncated", qwen3_pair("truncated"), TRANSCRIBE_ERR_TRUNCATED_MODEL,
       "the audio encoder " + qwen3_encoder_of(qwen3_pair("truncated")).string() +
           " is truncated"},
      {"text model truncated", cut_text, TRANSCRIBE_ERR_TRUNCATED_MODEL,
       "the text model " + cut_text.string() + " is truncated"},
      {"a text model where the encoder goes", qwen3_pair("swapped"), TRANSCRIBE_ERR_INVALID_MODEL,
       "is a model of architecture 'qwen3vl', not an audio encoder"},
      {"another pair's encoder", qwen3_pair("mismatched"), TRANSCRIBE_ERR_INVALID_MODEL,
       "does not belong to " + qwen3_pair("mismatched").string() +
           ": its output is 256 wide, the text model's embeddings 128"},
      {"the encoder loaded as the model", qwen3_encoder_of(good), TRANSCRIBE_ERR_INVALID_MODEL,
       "is an audio encoder, not a text model"},
      {"a folder where the encoder goes", folder_encoder, TRANSCRIBE_ERR_IO, "is not a regular file"},
  };
  // A pair that loads and is freed first, so that what llama.cpp keeps for
  // the process (its registries, the encoder's tables) is there already.
  open(good);
  api().session_free(session_);
  api().model_free(model_);
  session_ = nullptr;
  model_ = nullptr;
  const std::size_t descriptors = open_descriptors();
  for (const auto& c : cases) {
    clear_library_lines();
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(c.path, &model), c.expected) << c.name;
    EXPECT_EQ(model, nullptr) << c.name;
    EXPECT_TRUE(library_logged("model load refused: ")) << c.name;
    EXPECT_TRUE(library_logged(c.detail)) << c.name << ": " << c.detail;
  }
  // Nothing of a refused load stays open.
  EXPECT_EQ(open_descriptors(), descriptors);
  // The good pair still loads after all of them.
  open(good);
  EXPECT_EQ(run(spoken_samples(dir_.path(), "hello")).text, kScriptedQwen3Text);
}

// Runs the run helper (load, session, one run) on `model` in a child process
// with its standard error in `err`; the child's wait status.
int run_in_child(const fs::path& model, const fs::path& samples, const fs::path& out,
                 const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string helper = run_helper().string(), library = product_library().string();
  std::vector<char*> argv = {const_cast<char*>(helper.c_str()), const_cast<char*>(library.c_str()),
                             const_cast<char*>(model.c_str()), const_cast<char*>(samples.c_str()),
                             nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "wait status " + std::to_string(status);
}

TEST(Qwen3AsrMalformedPairs, EachIsRefusedInItsOwnProcessNamingTheFileAndTheFault) {
  TempFolder dir;
  // Two seconds of speech: a pair the checks let through would run on it.
  const std::vector<float> speech = spoken_samples(dir.path(), "hello world");
  const std::vector<float> two_s(speech.begin(),
                                 speech.begin() + std::min<std::size_t>(speech.size(), 32000));
  const fs::path samples = dir.write(
      "speech.f32", std::string(reinterpret_cast<const char*>(two_s.data()),
                                two_s.size() * sizeof(float)));
  const fs::path out = dir.path() / "out", err = dir.path() / "err";

  // The fault-free pair the faults were made from loads and runs the same way.
  const int good = run_in_child(qwen3_pair("scripted"), samples, out, err);
  ASSERT_TRUE(WIFEXITED(good) && WEXITSTATUS(good) == 0) << describe(good) << "\n" << read_file(err);
  EXPECT_EQ(read_file(out), kScriptedQwen3Text);

  const fs::path root = kv::testing::test_model_dir("qwen3_asr") / "malformed";
  std::vector<fs::path> cases;
  for (const auto& e : fs::directory_iterator(root)) cases.push_back(e.path());
  std::sort(cases.begin(), cases.end());
  ASSERT_GE(cases.size(), 60u);
  for (const fs::path& c : cases) {
    std::ifstream fault(c / "fault.txt");
    std::string role, names, guards;
    std::getline(fault, role);
    std::getline(fault, names);
    std::getline(fault, guards);
    const fs::path text = c / "Qwen3-ASR-0.6B-Q8_0.gguf";
    const fs::path refused = role == "encoder" ? qwen3_encoder_of(text) : text;
    const std::string which = c.filename().string() + " (" + guards + ")";

    const int status = run_in_child(text, samples, out, err);
    const std::string log = read_file(err);
    ASSERT_TRUE(WIFEXITED(status)) << which << ": " << describe(status) << "\n" << log;
    EXPECT_EQ(WEXITSTATUS(status), TRANSCRIBE_ERR_INVALID_MODEL) << which << "\n" << log;
    const std::string line = [&] {
      const auto at = log.find("model load refused: ");
      return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    }();
    EXPECT_NE(line.find((role == "encoder" ? "the audio encoder " : "the text model ") +
                        refused.string() + " is refused: "),
              std::string::npos)
        << which << ": " << line;
    EXPECT_NE(line.find("'" + names + "'"), std::string::npos) << which << ": " << line;
  }
}

}  // namespace
}  // namespace kv::transcribe_cpp

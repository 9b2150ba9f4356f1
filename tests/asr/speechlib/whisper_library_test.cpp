// The product library over whisper.cpp, opened with dlopen as the program
// opens it: the tiny generated Whisper model loads and runs, a run stops when
// aborted from another thread, every malformed file is refused with a status
// (whisper.cpp itself would overrun, assert or throw on several of them), the
// CPU variants all run, and nothing but transcribe_* (and ggml's API, for the
// Vulkan back-end's module) is exported.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "library_session_fixture.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;

class WhisperLibrary : public LibrarySessionTest {};

TEST_F(WhisperLibrary, TinyModelLoadsWithItsLimitsAndRunsSpeechToTheSameTextTwice) {
  open(tiny_whisper_model());
  EXPECT_STREQ(api().model_arch_string(model_), "whisper");
  EXPECT_STREQ(api().model_backend(model_), "cpu");
  transcribe_session_limits limits;
  api().session_limits_init(&limits);
  ASSERT_EQ(api().session_get_limits(session_, &limits), TRANSCRIBE_OK);
  EXPECT_EQ(limits.max_audio_ms, 30000);
  EXPECT_EQ(limits.sample_rate, 16000);

  const auto speech = spoken_samples(dir_.path(), "hello world");
  ASSERT_GT(speech.size(), 16000u);
  const Run first = run(speech);
  const Run second = run(speech);
  ASSERT_EQ(first.status, TRANSCRIBE_OK);
  ASSERT_EQ(second.status, TRANSCRIBE_OK);
  EXPECT_FALSE(first.text.empty());
  EXPECT_EQ(first.text, second.text);
  EXPECT_EQ(first.text, kTinyWhisperText);
  // A language passed is used as it is; one the model has no token for is
  // detected instead (the tiny model detects English).
  EXPECT_EQ(run(speech, "zh").text, kTinyWhisperText);
  EXPECT_EQ(run(speech, "zh").language, "zh");
  const Run cantonese = run(speech, "yue");  // large-v3 only (100 languages)
  EXPECT_EQ(cantonese.status, TRANSCRIBE_OK);
  EXPECT_EQ(cantonese.text, kTinyWhisperText);
  EXPECT_EQ(run(speech, "yue").language, "en");
  EXPECT_TRUE(library_logged("the model knows no language 'yue': detecting the language instead"));
}

TEST_F(WhisperLibrary, DecodingThatNeverEndsGivesTheRepetitionStatusWithItsPartialText) {
  open(repeating_whisper_model());
  const Run r = run(spoken_samples(dir_.path(), "hello"), "en");
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_REPETITION);
  ASSERT_TRUE(r.has_result);
  EXPECT_FALSE(r.text.empty());
}

TEST_F(WhisperLibrary, RunAbortedFromAnotherThreadStopsWithinAStep) {
  open(tiny_whisper_model());
  const auto speech = spoken_samples(dir_.path(), "hello world");
  AbortGate full;
  api().set_abort_callback(session_, &AbortGate::never, &full);
  ASSERT_EQ(run(speech, "en").status, TRANSCRIBE_OK);
  ASSERT_GT(full.asked.load(), 100);  // a whole run asks between every operation

  AbortGate gate;
  api().set_abort_callback(session_, &AbortGate::callback, &gate);
  Run aborted;
  std::thread runner([&] { aborted = run(speech, "en"); });
  {
    std::unique_lock lock(gate.mu);
    gate.cv.wait(lock, [&] { return gate.started; });
    gate.raised = true;
    gate.cv.notify_all();
  }
  runner.join();
  EXPECT_EQ(aborted.status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_FALSE(aborted.has_result);
  // The threads of the operation under way and whisper.cpp's own check ask
  // once more each; the rest of the run never happens.
  EXPECT_LE(gate.asked_after.load(), 8);
  EXPECT_LT(gate.asked.load(), full.asked.load() / 10);
  // The session still runs afterwards.
  api().set_abort_callback(session_, nullptr, nullptr);
  EXPECT_EQ(run(speech, "en").text, kTinyWhisperText);
}

TEST_F(WhisperLibrary, MalformedFilesAreRefusedEachWithItsStatus) {
  const std::string good = read_file(tiny_whisper_model());
  const GgmlLayout layout = ggml_layout(good);
  ASSERT_GT(layout.tensors.size(), 40u);
  const GgmlTensorAt& conv1 = layout.tensor("encoder.conv1.weight");
  const GgmlTensorAt& last = layout.tensors.back();

  struct Case {
    std::string name;
    std::string content;
    transcribe_status expected;
    std::string detail;  // a piece of the library's log line
  };
  std::vector<Case> cases;
  cases.push_back({"cut in half", good.substr(0, good.size() / 2), TRANSCRIBE_ERR_TRUNCATED_MODEL,
                   "runs past the end of the file"});
  cases.push_back({"last tensor cut", good.substr(0, good.size() - 10),
                   TRANSCRIBE_ERR_TRUNCATED_MODEL, "the data of tensor '" + last.name});
  cases.push_back({"zeros", std::string(good.size(), '\0'), TRANSCRIBE_ERR_INVALID_MODEL,
                   "not a model file"});
  cases.push_back({"empty", "", TRANSCRIBE_ERR_INVALID_MODEL, "empty"});
  // The catalogue's old single-file Qwen3-ASR layout is not llama.cpp's pair.
  cases.push_back({"single-file Qwen3-ASR GGUF", gguf_with_architecture("qwen3_asr"),
                   TRANSCRIBE_ERR_UNSUPPORTED_MODEL, "architecture 'qwen3_asr'"});
  cases.push_back({"other GGUF", gguf_with_architecture("llama"),
                   TRANSCRIBE_ERR_UNSUPPORTED_MODEL, "architecture 'llama'"});
  {
    // whisper.cpp reads the dimensions into an array of four: five overrun it.
    std::string b = good;
    put_at<std::int32_t>(b, conv1.header, 5);
    cases.push_back({"five dimensions", b, TRANSCRIBE_ERR_INVALID_MODEL, "5 dimensions"});
  }
  {
    // An unknown type is looked up past the end of ggml's type table.
    std::string b = good;
    put_at<std::int32_t>(b, layout.tensor("encoder.conv1.bias").type, 99);
    cases.push_back({"unknown tensor type", b, TRANSCRIBE_ERR_INVALID_MODEL, "has type 99"});
  }
  // All F32: whisper.cpp makes its convolution kernels F32 and asserts on them.
  cases.push_back({"all F32", all_f32_model(good), TRANSCRIBE_ERR_INVALID_MODEL, "weight type 0"});
  {
    // A spectrogram of another FFT size than the mel filters of the file.
    std::string b = good;
    put_at<std::int32_t>(b, GgmlLayout::kMelHeader + 4, 200);
    cases.push_back({"mel filters", b, TRANSCRIBE_ERR_INVALID_MODEL, "mel filters 80x200"});
  }
  {
    // Special tokens outside the vocabulary.
    std::string b = good;
    put_at<std::int32_t>(b, GgmlLayout::kHparams, 1000);
    cases.push_back({"vocabulary size", b, TRANSCRIBE_ERR_INVALID_MODEL, "vocabulary size 1000"});
  }
  {
    // The blank token renamed: whisper.cpp's sampler throws on a thread of its own.
    std::string b = good;
    const std::size_t first_token = layout.vocab + 4;
    std::size_t at = first_token;
    for (int i = 0; i < 220; ++i) at += 4 + get_at<std::uint32_t>(b, at);
    ASSERT_EQ(get_at<std::uint32_t>(b, at), 1u);
    ASSERT_EQ(b[at + 4], ' ');
    b[at + 4] = '_';
    cases.push_back({"no blank token", b, TRANSCRIBE_ERR_INVALID_MODEL, "no blank token"});
  }
  {
    std::string b = good;
    const GgmlTensorAt& bias = layout.tensor("encoder.conv2.bias");
    b.replace(bias.dims + 4 * bias.n_dims, bias.name.size(), "encoder.conv1.bias");
    cases.push_back({"a tensor twice", b, TRANSCRIBE_ERR_INVALID_MODEL, "appears twice"});
  }
  cases.push_back({"trailing bytes", good + std::string(40, 'x'), TRANSCRIBE_ERR_INVALID_MODEL,
                   "a tensor of"});
  {
    std::string b = good;
    put_at<std::int32_t>(b, layout.tensor("decoder.ln.weight").dims, 48);
    cases.push_back({"wrong shape", b, TRANSCRIBE_ERR_INVALID_MODEL, "has shape [48"});
  }

  for (const auto& c : cases) {
    clear_library_lines();
    const auto path = dir_.write("bad.bin", c.content);
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(path, &model), c.expected) << c.name;
    EXPECT_EQ(model, nullptr) << c.name;
    EXPECT_TRUE(library_logged("model load refused: ")) << c.name;
    EXPECT_TRUE(library_logged(c.detail)) << c.name << ": " << c.detail;
  }
  transcribe_model* model = nullptr;
  EXPECT_EQ(load(dir_.path() / "missing.bin", &model), TRANSCRIBE_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(load(dir_.path(), &model), TRANSCRIBE_ERR_IO);
  const std::string unsupported = api().status_string(TRANSCRIBE_ERR_UNSUPPORTED_MODEL);
  EXPECT_NE(unsupported.find("Qwen3-ASR GGUF pairs"), std::string::npos);
  EXPECT_STREQ(api().status_string(TRANSCRIBE_ERR_TRUNCATED_MODEL), "model file is truncated");
  // The good file still loads after all of them.
  open(tiny_whisper_model());
}

TEST(WhisperLibraryVariants, EveryCpuVariantTheMachineHasRunsTheModel) {
  TempFolder dir;
  const auto samples = spoken_samples(dir.path(), "hello world");
  const auto raw = dir.path() / "speech.f32";
  struct Variant {
    std::string tag;
    std::string cpu_flags;  // all present in /proc/cpuinfo, or the variant is skipped
  };
  const std::vector<Variant> variants = {
      {"x64", ""},
      {"haswell", "avx2 fma f16c bmi2"},
      {"skylakex", "avx2 fma f16c bmi2 avx512f avx512cd avx512vl avx512dq avx512bw"},
      {"cascadelake",
       "avx2 fma f16c bmi2 avx512f avx512cd avx512vl avx512dq avx512bw avx512_vnni"},
  };
  const std::string cpuinfo = read_file("/proc/cpuinfo");
  const std::string flags_line = cpuinfo.substr(cpuinfo.find("\nflags"));
  const std::string flags = " " + flags_line.substr(0, flags_line.find('\n', 1)) + " ";
  int ran = 0;
  for (const auto& v : variants) {
    bool present = true;
    std::istringstream wanted(v.cpu_flags);
    for (std::string f; wanted >> f;) present = present && flags.find(" " + f + " ") != std::string::npos;
    if (!present) continue;
    const auto out = dir.path() / ("out-" + v.tag), err = dir.path() / ("err-" + v.tag);
    const std::string command = "KV_TRANSCRIBE_CPU_VARIANT=" + v.tag + " '" + run_helper().string() +
                                "' '" + test_library().string() + "' '" +
                                tiny_whisper_model().string() + "' '" + raw.string() + "' >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << v.tag << ": " << read_file(err);
    EXPECT_EQ(read_file(out), kTinyWhisperText) << v.tag;
    EXPECT_NE(read_file(err).find("backends initialised: cpu (variant " + v.tag + ":"),
              std::string::npos)
        << v.tag;
    ++ran;
  }
  EXPECT_GE(ran, 1);  // x64 runs on every x86-64 CPU
}

// The transcribe_* interface under the public version node; besides it only
// ggml's own API, under the node that the Vulkan back-end's module binds to.
TEST(WhisperLibraryExports, OnlyTheTranscribeInterfaceAndGgmlForTheModuleAreExported) {
  for (const auto& library : {product_library(), test_library()}) {
    FILE* p = ::popen(("nm -D --defined-only '" + library.string() + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[4096];
    int exported = 0, ggml = 0;
    while (std::fgets(line, sizeof line, p)) {
      std::string name(line);
      name = name.substr(name.rfind(' ') + 1);
      if (!name.empty() && name.back() == '\n') name.pop_back();
      const auto at = name.find("@@");
      const std::string node = at == std::string::npos ? "" : name.substr(at + 2);
      name = name.substr(0, at);
      if (name.rfind("transcribe_", 0) == 0) {
        EXPECT_EQ(node, "KV_TRANSCRIBE") << library << ": " << name;
        ++exported;
      } else {
        EXPECT_TRUE(name.rfind("ggml_", 0) == 0 || name.rfind("gguf_", 0) == 0)
            << library << ": " << name;
        EXPECT_EQ(node, "KV_TRANSCRIBE_GGML_PRIVATE") << library << ": " << name;
        ++ggml;
      }
    }
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_GE(exported, 27) << library;  // every function the program looks up
    EXPECT_GE(ggml, 1) << library;
  }
}

}  // namespace
}  // namespace kv::transcribe_cpp

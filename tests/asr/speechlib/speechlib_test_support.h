// Fixtures of the speech-library tests: the built libraries, the probe helper,
// scripted model files in a temporary folder, runtimes over them, the tiny
// generated Whisper files, their layout and speech to run them on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "test_models/test_models.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace kv::transcribe_cpp::testing {

inline std::filesystem::path product_library() { return KV_PRODUCT_SPEECH_LIBRARY; }
inline std::filesystem::path test_library() {
  return std::filesystem::path(KV_TEST_SPEECH_LIBRARY_DIR) / "libtranscribe_test.so";
}
inline std::filesystem::path other_version_library() {
  return std::filesystem::path(KV_TEST_SPEECH_LIBRARY_DIR) / "libtranscribe_test_other_version.so";
}
inline std::filesystem::path probe_helper() { return KV_PROBE_HELPER; }
inline std::filesystem::path run_helper() { return KV_RUN_HELPER; }

// The generated Whisper files (tests/test_models/generate_whisper_model.py):
// one that decodes " kestrel vale hears you" whatever it hears, one whose
// decoding never ends.
inline std::filesystem::path tiny_whisper_model() {
  return kv::testing::test_model_dir("whisper") / "ggml-tiny-test.bin";
}
inline std::filesystem::path repeating_whisper_model() {
  return kv::testing::test_model_dir("whisper") / "ggml-tiny-repeats.bin";
}
inline constexpr const char* kTinyWhisperText = " kestrel vale hears you";

// The generated Qwen3-ASR pairs (tests/test_models/generate_qwen3_asr_model.py),
// by folder: the text model's path (its encoder "mmproj-..." lies beside it).
// "scripted" replies "language English<asr_text>hello world" whatever it
// hears; "random" replies with letters that depend on the audio and never
// ends by itself; "random_bytes" likewise, but with UTF-8 lead bytes alone.
inline std::filesystem::path qwen3_pair(const std::string& folder) {
  return kv::testing::test_model_dir("qwen3_asr") / folder / "Qwen3-ASR-0.6B-Q8_0.gguf";
}
inline std::filesystem::path qwen3_encoder_of(const std::filesystem::path& text_model) {
  return text_model.parent_path() / ("mmproj-" + text_model.filename().string());
}
inline constexpr const char* kScriptedQwen3Text = "hello world";

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `words` spoken by espeak-ng, as 16 kHz mono floats.
inline std::vector<float> spoken_samples(const std::filesystem::path& dir, const std::string& words) {
  const auto wav = dir / "speech.wav", raw = dir / "speech.f32";
  EXPECT_EQ(std::system(("espeak-ng -v en -w '" + wav.string() + "' '" + words + "'").c_str()), 0);
  EXPECT_EQ(std::system(("sox '" + wav.string() + "' -r 16000 -c 1 -t raw -e floating-point -b 32 '" +
                         raw.string() + "'")
                            .c_str()),
            0);
  const std::string bytes = read_file(raw);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// Where the parts of a Whisper GGML file are, as the test's own reading of the
// layout (byte offsets).
struct GgmlTensorAt {
  std::string name;
  std::size_t header = 0;  // n_dims
  std::size_t type = 0;    // the int32 type
  std::size_t dims = 0;    // the first dimension
  std::int32_t n_dims = 0;
  std::size_t data = 0;
  std::size_t data_bytes = 0;
};
struct GgmlLayout {
  static constexpr std::size_t kHparams = 4;  // eleven int32 from here
  static constexpr std::size_t kFtype = kHparams + 10 * 4;
  static constexpr std::size_t kMelHeader = kHparams + 11 * 4;  // n_mel, n_fft
  std::size_t vocab = 0;
  std::vector<GgmlTensorAt> tensors;
  const GgmlTensorAt& tensor(const std::string& name) const {
    for (const auto& t : tensors)
      if (t.name == name) return t;
    ADD_FAILURE() << "no tensor " << name;
    return tensors.front();
  }
};

template <typename T>
T get_at(const std::string& bytes, std::size_t at) {
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}
template <typename T>
void put_at(std::string& bytes, std::size_t at, T v) {
  std::memcpy(bytes.data() + at, &v, sizeof(T));
}

inline GgmlLayout ggml_layout(const std::string& b) {
  GgmlLayout l;
  const auto n_mel = get_at<std::int32_t>(b, GgmlLayout::kMelHeader);
  const auto n_fft = get_at<std::int32_t>(b, GgmlLayout::kMelHeader + 4);
  l.vocab = GgmlLayout::kMelHeader + 8 + static_cast<std::size_t>(n_mel) * n_fft * 4;
  std::size_t at = l.vocab;
  const auto n_words = get_at<std::int32_t>(b, at);
  at += 4;
  for (std::int32_t i = 0; i < n_words; ++i) at += 4 + get_at<std::uint32_t>(b, at);
  while (at < b.size()) {
    GgmlTensorAt t;
    t.header = at;
    t.n_dims = get_at<std::int32_t>(b, at);
    const auto name_len = get_at<std::int32_t>(b, at + 4);
    t.type = at + 8;
    const auto type = get_at<std::int32_t>(b, t.type);
    t.dims = at + 12;
    std::size_t elements = 1;
    for (int d = 0; d < t.n_dims; ++d) elements *= get_at<std::int32_t>(b, t.dims + 4 * d);
    t.name = b.substr(t.dims + 4 * t.n_dims, name_len);
    t.data = t.dims + 4 * t.n_dims + name_len;
    t.data_bytes = elements * (type == 0 ? 4 : 2);
    at = t.data + t.data_bytes;
    l.tensors.push_back(t);
  }
  return l;
}

// IEEE half to float (the generated files hold normal numbers and zeros).
inline float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1f, man = h & 0x3ff;
  std::uint32_t bits = sign;
  if (exp == 0 && man == 0) {
  } else if (exp == 0) {
    float f = std::ldexp(static_cast<float>(man), -24);
    std::memcpy(&bits, &f, 4);
    bits |= sign;
  } else {
    bits |= ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A GGUF file (version 3, no tensors) whose "general.architecture" is `arch`.
inline std::string gguf_with_architecture(const std::string& arch) {
  auto str = [](const std::string& s) {
    std::string out(8, '\0');
    const std::uint64_t n = s.size();
    std::memcpy(out.data(), &n, 8);
    return out + s;
  };
  std::string b = "GGUF";
  const std::uint32_t version = 3, string_type = 8;
  const std::uint64_t n_tensors = 0, n_kv = 2;
  b.append(reinterpret_cast<const char*>(&version), 4);
  b.append(reinterpret_cast<const char*>(&n_tensors), 8);
  b.append(reinterpret_cast<const char*>(&n_kv), 8);
  b += str("general.name");
  b.append(reinterpret_cast<const char*>(&string_type), 4);
  b += str("test model");
  b += str("general.architecture");
  b.append(reinterpret_cast<const char*>(&string_type), 4);
  b += str(arch);
  return b + std::string(64, '\0');
}

// The same model with every F16 tensor stored as F32 and ftype 0 ("all F32"),
// a layout whisper.cpp reads but whose F32 convolution kernels it asserts on.
inline std::string all_f32_model(const std::string& b) {
  const GgmlLayout l = ggml_layout(b);
  std::string out = b.substr(0, l.tensors.front().header);
  put_at<std::int32_t>(out, GgmlLayout::kFtype, 0);
  for (const auto& t : l.tensors) {
    std::string head = b.substr(t.header, t.data - t.header);
    const bool f16 = get_at<std::int32_t>(b, t.type) == 1;
    if (f16) put_at<std::int32_t>(head, t.type - t.header, 0);
    out += head;
    if (!f16) {
      out += b.substr(t.data, t.data_bytes);
      continue;
    }
    for (std::size_t i = 0; i < t.data_bytes; i += 2) {
      const float f = half_to_float(get_at<std::uint16_t>(b, t.data + i));
      out.append(reinterpret_cast<const char*>(&f), 4);
    }
  }
  return out;
}

inline GpuProbeOptions helper_probe(const std::string& mode) {
  GpuProbeOptions o;
  o.executable = probe_helper();
  o.arguments = {mode};
  return o;
}

inline TranscribeCppRuntimeOptions runtime_options(std::filesystem::path library = test_library(),
                                                   const std::string& probe_mode = "exit0") {
  TranscribeCppRuntimeOptions o;
  o.library_path = std::move(library);
  o.probe = helper_probe(probe_mode);
  return o;
}

// A temporary folder removed at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-speechlib-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

struct ScriptedModel {
  std::string arch = "whisper";
  long max_audio_ms = 30000;
  std::string text = "你好 {language}";
  std::string mode = "ok";
  std::string partial_text;
  long slow_ms = 0;
  long free_delay_ms = 0;

  std::string content() const {
    std::string s = "KV-SCRIPTED-SPEECH-MODEL 1\n";
    s += "arch " + arch + "\n";
    s += "max_audio_ms " + std::to_string(max_audio_ms) + "\n";
    s += "text " + text + "\n";
    s += "mode " + mode + "\n";
    if (!partial_text.empty()) s += "partial_text " + partial_text + "\n";
    s += "slow_ms " + std::to_string(slow_ms) + "\n";
    s += "free_delay_ms " + std::to_string(free_delay_ms) + "\n";
    return s;
  }
};

}  // namespace kv::transcribe_cpp::testing

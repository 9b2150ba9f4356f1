// The Qwen3-ASR pair the speech-library benchmarks run: the published layout
// of a catalogue size ("0.6b", "1.7b") with random weights and a planted reply
// of `words` words, made by generate_qwen3_asr_bench_model.py in `dir` on
// first use (and again when its files are not the sizes the layout makes).
// Needs KV_BENCH_QWEN3_GENERATOR.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "speech_clip.h"

namespace kv::bench {

inline constexpr int kQwen3DefaultWords = 96;

struct Qwen3Pair {
  std::filesystem::path text, encoder;
};

inline Qwen3Pair qwen3_bench_pair(const std::filesystem::path& dir, const std::string& layout,
                                  int words) {
  const std::string name = "qwen3-asr-" + layout + "-bench" +
                           (words == kQwen3DefaultWords ? "" : ".w" + std::to_string(words));
  const Qwen3Pair pair{dir / (name + ".gguf"), dir / ("mmproj-" + name + ".gguf")};
  const std::string generator = "/usr/bin/python3 " + shell_quoted(KV_BENCH_QWEN3_GENERATOR);
  FILE* p = ::popen((generator + " --size " + layout).c_str(), "r");
  unsigned long long text_bytes = 0, encoder_bytes = 0;
  if (!p || std::fscanf(p, "%llu %llu", &text_bytes, &encoder_bytes) != 2) {
    std::fprintf(stderr, "the Qwen3-ASR generator gave no sizes for %s\n", layout.c_str());
    std::exit(1);
  }
  ::pclose(p);
  std::error_code ec;
  auto sizes_match = [&] {
    return std::filesystem::file_size(pair.text, ec) == text_bytes &&
           std::filesystem::file_size(pair.encoder, ec) == encoder_bytes;
  };
  if (sizes_match()) return pair;
  std::printf("generating %s and its encoder ...\n", pair.text.c_str());
  run_or_exit(generator + " " + layout + " " + shell_quoted(pair.text.string()) + " " +
              std::to_string(words));
  if (!sizes_match()) {
    std::fprintf(stderr, "the Qwen3-ASR generator made files of other sizes\n");
    std::exit(1);
  }
  return pair;
}

}  // namespace kv::bench

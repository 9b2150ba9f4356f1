// Filter-bank features of 60 s of speech (the 2.5 s test fixture repeated, or a
// raw 16 kHz 16-bit mono file given as the first argument), on one thread.
// Prints milliseconds per run and the real-time factor; fbank_vs_torchaudio.py
// runs this and torchaudio's Kaldi filter bank on the same audio and prints the
// ratio.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "transcribe_core/fbank_extractor.h"

namespace {

std::vector<float> load(const std::string& path, std::size_t min_samples) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> one(bytes.size() / 2);
  for (std::size_t i = 0; i < one.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    one[i] = static_cast<float>(v) / 32768.0f;
  }
  if (one.empty()) return one;
  std::vector<float> out;
  while (out.size() < min_samples) out.insert(out.end(), one.begin(), one.end());
  out.resize(std::max(min_samples, one.size()));
  return out;
}

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path =
      argc > 1 ? argv[1]
               : std::string(KV_SOURCE_DIR) + "/tests/transcribe_core/fixtures/speech_16k.s16";
  const std::vector<float> speech = load(path, 60 * 16000);
  if (speech.empty()) {
    std::fprintf(stderr, "no audio in %s\n", path.c_str());
    return 1;
  }
  const double audio_ms = 1000.0 * static_cast<double>(speech.size()) / 16000.0;
  struct Variant {
    const char* name;
    kv::FbankWindow window;
    bool whole;
  };
  const Variant variants[] = {{"frames_povey", kv::FbankWindow::Povey, false},
                              {"frames_hamming", kv::FbankWindow::Hamming, false},
                              {"whole_hamming", kv::FbankWindow::Hamming, true}};
  std::printf("audio_seconds=%.1f\n", audio_ms / 1000.0);
  for (const Variant& v : variants) {
    const auto fb = kv::new_fbank_extractor(16000.0f, 80, 0.0f, v.window);
    std::size_t rows = 0;
    const double ms = best_ms(5, [&] {
      if (v.whole) {
        rows = fb.extract_fbank(speech)->rows;
      } else {
        rows = fb.extract_fbank_frames(speech).rows;
      }
    });
    std::printf("fbank_%s_ms=%.3f rows=%zu realtime_factor=%.0f\n", v.name, ms, rows,
                audio_ms / ms);
  }
  return 0;
}

// The SenseVoice engine: one run of the model maps a whole buffer's LFR
// features (plus a language id and the text-normalisation value 14) to per-frame
// CTC scores; the best id of every frame after the 4 prompt frames is collapsed
// into timed tokens. The only engine with a timed variant.
//
//   auto engine = kv::load_sensevoice(kv::asr_model_files(dir));
//   auto tokens = (*engine)->transcribe_timed(audio_16k_mono, kv::TranscribeLanguage::Zh);
//   // [{" hello", 0}, {" world", 150}, ...]; transcribe() gives "hello world ..."
//
// max_input_samples is 400000 (25 s); the engine still takes longer buffers in
// one run, callers keep within it. Blocking, thread-safe, immutable after
// loading: see asr_engine.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/resources.h"

namespace kv {

namespace onnx {
class Session;
}
namespace asr {
struct SenseVoiceFrontEnd;
}

inline constexpr std::size_t kSenseVoiceMaxInputSamples = 400000;
inline constexpr std::int32_t kSenseVoiceTextnorm = 14;
// Frames at the start of the model's output that hold its prompt, never text.
inline constexpr std::size_t kSenseVoicePromptFrames = 4;

class SenseVoiceEngine final : public TimedAsrEngine {
 public:
  SenseVoiceEngine(std::unique_ptr<asr::SenseVoiceFrontEnd> front_end,
                   std::vector<std::string> vocabulary,
                   std::shared_ptr<const onnx::Session> session);
  ~SenseVoiceEngine() override;

  AsrEngineType engine_type() const override {
    return AsrEngineType::of(AsrEngineType::Kind::SenseVoice);
  }
  AudioSpec audio_spec() const override { return {16000, 1}; }
  std::optional<std::size_t> max_input_samples() const override {
    return kSenseVoiceMaxInputSamples;
  }
  bool needs_reload() const override { return false; }
  // The timed tokens' texts concatenated, trimmed of Unicode white space.
  CoreResult<std::string> transcribe(const AudioBuffer& audio,
                                     TranscribeLanguage language) const override;
  const TimedAsrEngine* as_timed() const override { return this; }
  // The wrong-format text; an empty buffer gives an empty list without a run; the
  // filter bank's text; the model run's texts.
  CoreResult<std::vector<TimedToken>> transcribe_timed(const AudioBuffer& audio,
                                                       TranscribeLanguage language) const override;

  const std::vector<std::string>& vocabulary() const { return vocabulary_; }

 private:
  std::unique_ptr<asr::SenseVoiceFrontEnd> front_end_;
  std::vector<std::string> vocabulary_;
  std::shared_ptr<const onnx::Session> session_;
};

// config.yaml (dither 0.0, Hamming), am.mvn, tokens.json, the model file's
// existence ("模型文件不存在: " + quoted path), the session; `extra` is not read.
CoreResult<std::shared_ptr<SenseVoiceEngine>> load_sensevoice(const OnnxModelFiles& files);

// The model's "language" value: auto 0, zh 3, en 4, yue 7, ja 11, ko 12, others 0.
std::int32_t sensevoice_language_id(TranscribeLanguage language);

// Rows the decoder reads: min(rows, max(0, encoder_out_len)).
std::size_t sensevoice_valid_frames(std::size_t rows, std::int32_t encoder_out_len);

// The best id of one frame: the first maximum wins a tie, a NaN never wins, a
// row with nothing above negative infinity gives 0. None when every value of a
// non-empty row is NaN (a broken model, reported by the engine as an error).
std::optional<std::size_t> sensevoice_frame_argmax(std::span<const float> row);

// CTC collapse of the frame ids after the prompt (k = 0 is the first): a token
// for each id below the vocabulary size, not 0, unlike the previous frame's id,
// whose text does not begin with "<|"; "▁" becomes " "; ms = max(60k - 30, 0).
std::vector<TimedToken> ctc_collapse_tokens(std::span<const std::size_t> ids,
                                            const std::vector<std::string>& vocabulary);

}  // namespace kv

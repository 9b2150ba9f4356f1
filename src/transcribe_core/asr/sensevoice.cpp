/*
 * Turns a buffer into timed tokens: features, one model run, the best id per frame, then a
 * collapse that drops repeats, blanks and tag tokens. Plain transcription calls the timed variant
 * and joins its token texts, so both share the same checks and errors. The model step strips the
 * prompt frames, and the collapse relies on that, because it derives times from positions in the
 * id list. Audio that yields no tokens gives an empty success rather than an error.
 */
#include "transcribe_core/asr/sensevoice.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "transcribe_core/asr/debug_text.h"
#include "transcribe_core/asr/engine_support.h"
#include "transcribe_core/asr/intra_threads.h"
#include "transcribe_core/config_loader.h"
#include "transcribe_core/fbank_extractor.h"
#include "transcribe_core/feature_processor.h"
#include "transcribe_core/onnx/onnx_runtime.h"
#include "transcribe_core/token_decoder.h"

namespace kv {
namespace asr {
// Completes the type that the header forward-declares, so it must sit in kv::asr; in the unnamed
// namespace it would be a different type.
struct SenseVoiceFrontEnd {
  FbankExtractor fbank;
  FeatureProcessor lfr_cmvn;
};
}  // namespace asr

namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::asr::sensevoice";
constexpr const char* kName = "SenseVoiceEngine";
// The blocking part: one model run and the per-frame best ids.
CoreResult<std::vector<std::size_t>> run_sensevoice_model(const onnx::Session& session,
                                                          const FeatureMatrix& feats,
                                                          std::int32_t language) {
  // Results are fetched by position below, so this order must match at(0) and at(1).
  static const std::vector<std::string> kOutputs{"ctc_logits", "encoder_out_lens"};
  KV_TRY_STATUS(asr::require_outputs(session, kOutputs));

  const auto t = static_cast<std::int64_t>(feats.rows);
  const auto d = static_cast<std::int64_t>(feats.cols);
  const std::int32_t lengths[1] = {static_cast<std::int32_t>(feats.rows)};
  const std::int32_t lang[1] = {language};
  const std::int32_t textnorm[1] = {kSenseVoiceTextnorm};
  const onnx::NamedInput inputs[] = {
      {"speech", onnx::TensorView::f32(feats.data, {1, t, d})},
      {"speech_lengths", onnx::TensorView::i32(lengths, {1})},
      {"language", onnx::TensorView::i32(lang, {1})},
      {"textnorm", onnx::TensorView::i32(textnorm, {1})},
  };
  auto outputs = session.run(inputs, kOutputs);
  if (!outputs) {
    return asr::run_failure(
        outputs.error(),
        [](const std::string& input) {
          return input == "speech" ? std::string("创建 speech tensor 失败: ")
                                   : fmt::format("创建 {} tensor 失败: ", input);
        },
        [](const std::string& output) { return fmt::format("提取 {} 失败: ", output); });
  }
  const onnx::Tensor& logits_t = outputs->at(0);
  auto values = logits_t.f32();
  if (!values) return TranscribeCoreError("提取 ctc_logits 失败: " + values.error().message);
  const onnx::Tensor& lens_t = outputs->at(1);
  auto lens = lens_t.i32();
  if (!lens) return TranscribeCoreError("提取 encoder_out_lens 失败: " + lens.error().message);
  // The rank has to be known before the three dimensions are indexed.
  if (logits_t.rank() != 3) {
    return TranscribeCoreError("ctc_logits 维度错误: " + logits_t.shape_text());
  }
  const auto& shape = logits_t.shape();
  const std::string failed = asr::kInferenceTaskFailed;
  if (shape[0] < 1)
    return TranscribeCoreError(failed + "ctc_logits has no batch entry " + logits_t.shape_text());
  // An empty row would get id 0 from sensevoice_frame_argmax, so a model without a vocabulary
  // would pass as silence if this test were missing.
  if (shape[2] < 1)
    return TranscribeCoreError(failed + "ctc_logits has no vocabulary " + logits_t.shape_text());
  if (lens->empty()) {
    return TranscribeCoreError(failed + "encoder_out_lens holds no value " + lens_t.shape_text());
  }
  const auto rows = static_cast<std::size_t>(shape[1]);
  const auto vocab = static_cast<std::size_t>(shape[2]);
  // With 104 rows and a reported length of 54, n is 54 and the loop below yields 50 ids, from rows
  // 4 to 53.
  const std::size_t n = sensevoice_valid_frames(rows, (*lens)[0]);
  std::vector<std::size_t> ids;
  // Too few frames for any text is a normal, empty result. The early return also keeps the
  // unsigned subtraction below from wrapping around.
  if (n <= kSenseVoicePromptFrames) return ids;
  ids.reserve(n - kSenseVoicePromptFrames);
  for (std::size_t r = kSenseVoicePromptFrames; r < n; ++r) {
    // Scores lie row after row, and batch entry 0 comes first, so no batch offset is needed: with
    // a vocabulary of 1000, row 4 covers values 4000 to 4999.
    auto best = sensevoice_frame_argmax(values->subspan(r * vocab, vocab));
    if (!best) return TranscribeCoreError(fmt::format("{}ctc_logits row {} is all NaN", failed, r));
    ids.push_back(*best);
  }
  return ids;
}

}  // namespace

std::int32_t sensevoice_language_id(TranscribeLanguage language) {
  switch (language) {
    case TranscribeLanguage::Zh:
      return 3;
    case TranscribeLanguage::En:
      return 4;
    case TranscribeLanguage::Yue:
      return 7;
    case TranscribeLanguage::Ja:
      return 11;
    case TranscribeLanguage::Ko:
      return 12;
    // Takes Auto and any language without a case of its own, so a new enumerator maps to 0 until a
    // case is added.
    default:
      return 0;
  }
}

std::size_t sensevoice_valid_frames(std::size_t rows, std::int32_t encoder_out_len) {
  // Must come before the cast: a negative length turned into size_t would be huge, and min would
  // then return all rows.
  if (encoder_out_len <= 0) return 0;
  return std::min(rows, static_cast<std::size_t>(encoder_out_len));
}

// Scans once, skipping NaN, and keeps the first largest value: {NaN, 3, 3} gives 1.
std::optional<std::size_t> sensevoice_frame_argmax(std::span<const float> row) {
  std::size_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  // Starts true for an empty row, which therefore yields 0 instead of none.
  bool any_number = row.empty();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (std::isnan(row[i])) continue;
    any_number = true;
    // Strictly greater keeps the earlier index on a tie. A row of negative infinities never passes
    // this test, so the index stays 0.
    if (row[i] > best_value) {
      best_value = row[i];
      best = i;
    }
  }
  if (!any_number) return std::nullopt;
  return best;
}

std::vector<TimedToken> ctc_collapse_tokens(std::span<const std::size_t> ids,
                                            const std::vector<std::string>& vocabulary) {
  std::vector<TimedToken> tokens;
  // Id 0 never produces a token, so starting from it cannot suppress the first frame.
  std::size_t previous = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::size_t id = ids[k];
    // The size test comes first because the last condition indexes the vocabulary. For ids 5, 5,
    // 0, 5 with an ordinary text at 5, tokens come from k = 0 and k = 3: the second 5 repeats its
    // neighbour, and the 0 separates the last one.
    if (id < vocabulary.size() && id != 0 && id != previous &&
        vocabulary[id].compare(0, 2, "<|") != 0) {
      // Position 3 gives 60 * 3 - 30 = 150 ms. Position 0 is handled apart because the unsigned
      // subtraction would wrap around.
      const std::uint64_t ms = k == 0 ? 0 : 60 * static_cast<std::uint64_t>(k) - 30;
      tokens.push_back({replace_word_boundaries(vocabulary[id]), ms});
    }
    // Updated for skipped ids too; otherwise a token repeated after a blank would be lost.
    previous = id;
  }
  return tokens;
}

SenseVoiceEngine::SenseVoiceEngine(std::unique_ptr<asr::SenseVoiceFrontEnd> front_end,
                                   std::vector<std::string> vocabulary,
                                   std::shared_ptr<const onnx::Session> session)
    : front_end_(std::move(front_end)),
      vocabulary_(std::move(vocabulary)),
      session_(std::move(session)) {}

// Placed after the front end's definition, since deleting it through unique_ptr needs the complete
// type.
SenseVoiceEngine::~SenseVoiceEngine() = default;

CoreResult<std::vector<TimedToken>> SenseVoiceEngine::transcribe_timed(
    const AudioBuffer& audio, TranscribeLanguage language) const {
  KV_TRY_STATUS(asr::check_audio_spec(kName, audio));
  // Returns before features are computed, so transcribe() gives an empty string for an empty
  // buffer.
  if (audio.empty()) return std::vector<TimedToken>{};
  auto feats = asr::whole_buffer_features(front_end_->fbank, front_end_->lfr_cmvn, audio);
  if (!feats) return std::move(feats).error();
  std::shared_ptr<const onnx::Session> session = session_;
  const std::int32_t lang = sensevoice_language_id(language);
  auto ids = asr::guard_model_run([&] { return run_sensevoice_model(*session, *feats, lang); });
  if (!ids) return std::move(ids).error();
  return ctc_collapse_tokens(*ids, vocabulary_);
}

CoreResult<std::string> SenseVoiceEngine::transcribe(const AudioBuffer& audio,
                                                     TranscribeLanguage language) const {
  auto tokens = transcribe_timed(audio, language);
  if (!tokens) return std::move(tokens).error();
  std::string text;
  // No separator is added: word boundaries already became spaces inside the token texts, and the
  // trim removes a leading one.
  for (const auto& t : *tokens) text += t.text;
  return asr::trim_unicode_whitespace(text);
}

// Reads the small files before the model, and the first failure ends loading. The vocabulary is
// loaded as a plain list because the collapse looks texts up by id and needs no token decoder.
CoreResult<std::shared_ptr<SenseVoiceEngine>> load_sensevoice(const OnnxModelFiles& files) {
  auto cfg = load_model_config(files.config_path);
  if (!cfg) return model_file_error(std::move(cfg).error());
  const auto& fc = cfg->frontend_conf;
  auto fbank =
      new_fbank_extractor(static_cast<float>(fc.fs), fc.n_mels, 0.0f, FbankWindow::Hamming);
  auto lfr = new_feature_processor(files.cmvn_path, fc.lfr_m, fc.lfr_n);
  if (!lfr) return model_file_error(std::move(lfr).error());
  auto vocabulary = load_token_list(files.tokens_path);
  if (!vocabulary) return model_file_error(std::move(vocabulary).error());
  if (!asr::entry_exists(files.model_path)) {
    return model_file_error("模型文件不存在: " + asr::quoted_path(files.model_path));
  }
  auto session =
      asr::create_session(files.model_path, default_intra_threads(), asr::kDefaultSessionTexts);
  if (!session) return std::move(session).error();
  // The size is logged before the vocabulary is moved into the engine.
  KV_INFO(kTarget, "[transcribe][core] sensevoice_loaded tokens={}", vocabulary->size());
  return std::make_shared<SenseVoiceEngine>(
      std::make_unique<asr::SenseVoiceFrontEnd>(
          asr::SenseVoiceFrontEnd{std::move(fbank), std::move(*lfr)}),
      std::move(*vocabulary), std::move(*session));
}

}  // namespace kv

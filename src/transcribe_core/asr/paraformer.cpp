/*
 * Turns a whole audio buffer into text in one pass: features from the front end, one model run for
 * scores and a token count, then decoding and trimming. The base class does all of this; the two
 * derived classes supply just an engine type and a name. Loading goes through one template that
 * builds the front end first, then the session, and hands both to the engine, which does not
 * change them afterwards. Each stage returns its error at once, so later stages work on valid
 * results.
 */
#include "transcribe_core/asr/paraformer.h"

#include "base/log.h"
#include "transcribe_core/asr/debug_text.h"
#include "transcribe_core/asr/engine_support.h"
#include "transcribe_core/asr/intra_threads.h"
#include "transcribe_core/asr/paraformer_model.h"

namespace kv {
namespace {

// Log target and success text per engine. The primary template has no definition, so loading an
// engine type without a specialisation fails to compile.
template <class E>
struct Flavour;
template <>
struct Flavour<ParaformerChineseEngine> {
  static constexpr const char* kTarget = "kestrovale_lib::transcribe_core::asr::paraformer_chinese";
  static constexpr const char* kLoaded = "✅ Paraformer 中文引擎初始化成功";
};
template <>
struct Flavour<ParaformerEnglishEngine> {
  static constexpr const char* kTarget = "kestrovale_lib::transcribe_core::asr::paraformer_english";
  static constexpr const char* kLoaded = "✅ Paraformer 英文引擎初始化成功";
};

constexpr asr::TokenModelTexts kTexts{"转换 logits 为 Array3 失败: "};

}  // namespace

// The name pointer is stored without copying the text, so it must outlive the engine; the derived
// constructors pass string literals.
ParaformerEngine::ParaformerEngine(AsrEngineType type, const char* name,
                                   std::unique_ptr<asr::ParaformerFrontEnd> front_end,
                                   std::shared_ptr<const onnx::Session> session)
    : type_(std::move(type)),
      name_(name),
      front_end_(std::move(front_end)),
      session_(std::move(session)) {}

// Defined here because the header only forward-declares the front end, and destroying the
// unique_ptr needs the complete type.
ParaformerEngine::~ParaformerEngine() = default;

ParaformerChineseEngine::ParaformerChineseEngine(std::unique_ptr<asr::ParaformerFrontEnd> f,
                                                 std::shared_ptr<const onnx::Session> s)
    : ParaformerEngine(AsrEngineType::of(AsrEngineType::Kind::ParaformerChinese),
                       "ParaformerChineseEngine", std::move(f), std::move(s)) {}

ParaformerEnglishEngine::ParaformerEnglishEngine(std::unique_ptr<asr::ParaformerFrontEnd> f,
                                                 std::shared_ptr<const onnx::Session> s)
    : ParaformerEngine(AsrEngineType::of(AsrEngineType::Kind::ParaformerEnglish),
                       "ParaformerEnglishEngine", std::move(f), std::move(s)) {}

CoreResult<std::string> ParaformerEngine::transcribe(const AudioBuffer& audio,
                                                     TranscribeLanguage /*language*/) const {
  // The format is checked before emptiness, so an empty buffer in a wrong format reports the
  // format.
  KV_TRY_STATUS(asr::check_audio_spec(name_, audio));
  if (audio.empty()) return TranscribeCoreError("音频数据为空");
  auto feats = asr::whole_buffer_features(front_end_->fbank, front_end_->lfr_cmvn, audio);
  if (!feats) return std::move(feats).error();
  // The session stays alive through this reference even if the engine is dropped.
  std::shared_ptr<const onnx::Session> session = session_;
  // The empty bias makes run_token_model leave out the "bias_embed" input, so the model gets two
  // inputs.
  auto scores =
      asr::guard_model_run([&] { return asr::run_token_model(*session, *feats, {}, kTexts); });
  if (!scores) return std::move(scores).error();
  return asr::decode_to_text(front_end_->decoder, std::move(*scores));
}

// Steps run from configuration files to the model, and the first failure decides the returned
// text; reordering them changes what is reported when several files are missing. Front-end errors
// arrive already wrapped as model file errors and are passed on unchanged.
template <class E>
CoreResult<std::shared_ptr<E>> load_paraformer_engine(const OnnxModelFiles& files) {
  auto front_end = asr::load_paraformer_front_end(files);
  if (!front_end) return std::move(front_end).error();
  if (!asr::entry_exists(files.model_path)) {
    return model_file_error("模型文件不存在: " + asr::quoted_path(files.model_path));
  }
  auto session =
      asr::create_session(files.model_path, default_intra_threads(), asr::kDefaultSessionTexts);
  if (!session) return std::move(session).error();
  KV_INFO(Flavour<E>::kTarget, "{}", Flavour<E>::kLoaded);
  // The front end moves to the heap here because the engine holds it by unique_ptr; both results
  // are empty shells afterwards.
  return std::make_shared<E>(std::make_unique<asr::ParaformerFrontEnd>(std::move(*front_end)),
                             std::move(*session));
}

CoreResult<std::shared_ptr<ParaformerChineseEngine>> load_paraformer_chinese(
    const OnnxModelFiles& files) {
  return load_paraformer_engine<ParaformerChineseEngine>(files);
}

CoreResult<std::shared_ptr<ParaformerEnglishEngine>> load_paraformer_english(
    const OnnxModelFiles& files) {
  return load_paraformer_engine<ParaformerEnglishEngine>(files);
}

}  // namespace kv

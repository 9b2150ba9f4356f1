/*
 * Runs the same path as the plain engines, from features through one model run to decoded text,
 * but adds a bias vector as a third model input. That vector is filled with zeros in the
 * constructor and copied at the start of each run. Loading builds the front end, the hotword
 * tables, the main session and the encoder session in that order, stopping at the first failure.
 * Transcription uses the front end, the bias and the main session.
 */
#include "transcribe_core/asr/paraformer_contextual.h"

#include "base/log.h"
#include "transcribe_core/asr/debug_text.h"
#include "transcribe_core/asr/engine_support.h"
#include "transcribe_core/asr/intra_threads.h"
#include "transcribe_core/asr/paraformer_model.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::asr::paraformer_contextual";
constexpr const char* kName = "ParaformerContextualEngine";
constexpr asr::TokenModelTexts kTexts{"转换 logits 失败: "};
// Two sessions are created during loading, so their prefixes tell which one failed; the
// thread-count text is the same for both.
constexpr asr::SessionTexts kBackboneTexts{
    "创建 backbone Session 失败: ", "设置线程数失败: ", "加载 backbone 模型失败: "};
constexpr asr::SessionTexts kEncoderTexts{
    "创建 eb Session 失败: ", "设置线程数失败: ", "加载热词编码器失败: "};

}  // namespace

// The bias is built with parentheses to get 512 zeros; braces would make a vector of two elements,
// 512 and 0.
ParaformerContextualEngine::ParaformerContextualEngine(
    std::unique_ptr<asr::ParaformerFrontEnd> front_end, HotwordProcessor hotwords,
    std::shared_ptr<const onnx::Session> session,
    std::shared_ptr<const onnx::Session> hotword_session)
    : front_end_(std::move(front_end)),
      hotwords_(std::move(hotwords)),
      session_(std::move(session)),
      hotword_session_(std::move(hotword_session)),
      cached_bias_(kContextualBiasWidth, 0.0f) {}

ParaformerContextualEngine::~ParaformerContextualEngine() = default;

CoreResult<std::string> ParaformerContextualEngine::transcribe(
    const AudioBuffer& audio, TranscribeLanguage /*language*/) const {
  KV_TRY_STATUS(asr::check_audio_spec(kName, audio));
  if (audio.empty()) return TranscribeCoreError("音频数据为空");
  // This copy backs the span given to run_token_model, so it has to live until the run returns.
  // Being non-empty, it makes that function add "bias_embed" with shape [1, 1, 512].
  const std::vector<float> bias = cached_bias_;
  KV_TRACE(kTarget, "使用缓存的 bias_embed, shape: (1, {})", bias.size());
  auto feats = asr::whole_buffer_features(front_end_->fbank, front_end_->lfr_cmvn, audio);
  if (!feats) return std::move(feats).error();
  std::shared_ptr<const onnx::Session> session = session_;
  auto scores =
      asr::guard_model_run([&] { return asr::run_token_model(*session, *feats, bias, kTexts); });
  if (!scores) return std::move(scores).error();
  return asr::decode_to_text(front_end_->decoder, std::move(*scores));
}

CoreResult<std::shared_ptr<ParaformerContextualEngine>> load_paraformer_contextual(
    const OnnxModelFiles& files) {
  auto front_end = asr::load_paraformer_front_end(files);
  if (!front_end) return std::move(front_end).error();
  // Absent path settings give a plain core error, while files that are missing or cannot be loaded
  // give a model file error. The optional has to be tested before the reference below is bound to
  // its content.
  if (!files.extra) return TranscribeCoreError("Contextual ASR 缺少 extra 路径配置");
  const ContextualModelFiles& extra = *files.extra;
  if (!extra.seg_dict_path) return TranscribeCoreError("Contextual ASR 缺少 seg_dict 路径");
  auto hotwords = load_hotword_processor(files.tokens_path, *extra.seg_dict_path);
  if (!hotwords) return model_file_error(std::move(hotwords).error());

  if (!asr::entry_exists(files.model_path)) {
    return model_file_error("主模型文件不存在: " + asr::quoted_path(files.model_path));
  }
  KV_INFO(kTarget, "加载主模型: {}", log::cut(asr::quoted_path(files.model_path)));
  auto session = asr::create_session(files.model_path, default_intra_threads(), kBackboneTexts);
  if (!session) return std::move(session).error();

  // The encoder path is examined after the main session exists. With both the main model file and
  // this path missing, the caller therefore sees the main model's text.
  if (!extra.hotword_model_path) return TranscribeCoreError("Contextual ASR 缺少热词编码器路径");
  const auto& eb_path = *extra.hotword_model_path;
  if (!asr::entry_exists(eb_path)) {
    return model_file_error("热词编码器文件不存在: " + asr::quoted_path(eb_path));
  }
  KV_INFO(kTarget, "加载热词编码器: {}", log::cut(asr::quoted_path(eb_path)));
  // The encoder gets one thread whatever the machine's core count, unlike the main session.
  auto hotword_session = asr::create_session(eb_path, 1, kEncoderTexts);
  if (!hotword_session) return std::move(hotword_session).error();

  // The names are read before the session pointer is moved into the engine below; after the move
  // it would be null.
  KV_INFO(kTarget, "热词编码器输入名称: {}", asr::quoted_list((*hotword_session)->input_names()));
  KV_INFO(kTarget, "热词编码器输出名称: {}", asr::quoted_list((*hotword_session)->output_names()));
  KV_INFO(kTarget, "✅ Paraformer Contextual 热词引擎初始化成功");
  KV_DEBUG(kTarget, "初始化时加载 {} 个热词", 0);
  return std::make_shared<ParaformerContextualEngine>(
      std::make_unique<asr::ParaformerFrontEnd>(std::move(*front_end)), std::move(*hotwords),
      std::move(*session), std::move(*hotword_session));
}

}  // namespace kv

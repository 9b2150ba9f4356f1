/*
 * Maps catalogue model ids to the engine that runs them, and engine types to their debug text.
 */
#include "transcribe_core/asr_engine_type.h"

#include <array>
#include <utility>

#include "base/debug_quoted.h"

namespace kv {

std::string asr_engine_type_debug(const AsrEngineType& t) {
  switch (t.kind) {
    case AsrEngineType::Kind::ParaformerChinese:
      return "ParaformerChinese";
    case AsrEngineType::Kind::ParaformerEnglish:
      return "ParaformerEnglish";
    case AsrEngineType::Kind::ParaformerContextual:
      return "ParaformerContextual";
    case AsrEngineType::Kind::SenseVoice:
      return "SenseVoice";
    case AsrEngineType::Kind::TranscribeCpp:
      return "TranscribeCpp";
    case AsrEngineType::Kind::Custom:
      break;
  }
  // Custom leaves the switch by its break and is the one kind whose text carries data, the quoted
  // custom_name.
  return "Custom(" + debug_quoted(t.custom_name) + ")";
}

std::optional<AsrEngineType> model_engine_type(std::string_view model_id) {
  using K = AsrEngineType::Kind;
  // The array size must equal the number of rows: a larger one adds pairs with an empty id, which
  // would match an empty model_id.
  static constexpr std::array<std::pair<std::string_view, K>, 8> kTable{{
      {"paraformer-large-zh-cn", K::ParaformerChinese},
      {"paraformer-large-en", K::ParaformerEnglish},
      {"paraformer-large-zh-cn-contextual", K::ParaformerContextual},
      {"sensevoice-small", K::SenseVoice},
      {"qwen3-asr-0.6b-q6-k", K::TranscribeCpp},
      {"qwen3-asr-1.7b-q5-k-m", K::TranscribeCpp},
      {"whisper-small-q5-1", K::TranscribeCpp},
      {"whisper-large-v3-turbo-q5-0", K::TranscribeCpp},
  }};
  for (const auto& [id, kind] : kTable) {
    // Compares whole ids, so "paraformer-large-zh-cn" does not catch its "-contextual" variant and
    // the row order is free.
    if (id == model_id) return AsrEngineType::of(kind);
  }
  return std::nullopt;
}

}  // namespace kv

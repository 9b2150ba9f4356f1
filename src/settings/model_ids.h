// Catalogue ids that code outside the catalogue names.
#pragma once

namespace kv::model_ids {

inline constexpr const char* kSenseVoiceSmall = "sensevoice-small";
inline constexpr const char* kQwen3Asr06bQ6k = "qwen3-asr-0.6b-q6-k";
// Never accepted as the default model; a stored default of this id is replaced
// by kSenseVoiceSmall at load.
inline constexpr const char* kParaformerContextual = "paraformer-large-zh-cn-contextual";

}  // namespace kv::model_ids

// Catalogue ids that code outside the catalogue names, and which of the
// catalogue's models this build offers.
#pragma once

#include <string_view>

namespace kv::model_ids {

inline constexpr const char* kSenseVoiceSmall = "sensevoice-small";
inline constexpr const char* kQwen3Asr06bQ6k = "qwen3-asr-0.6b-q6-k";
inline constexpr const char* kQwen3Asr17bQ5km = "qwen3-asr-1.7b-q5-k-m";
// Never accepted as the default model; a stored default of this id is replaced
// by kSenseVoiceSmall at load.
inline constexpr const char* kParaformerContextual = "paraformer-large-zh-cn-contextual";

// Models of the catalogue that this build cannot run: its speech library has
// no Qwen3-ASR implementation. They stay listed, as unavailable.
inline bool cannot_run_in_this_build(std::string_view id) {
  return id == kQwen3Asr06bQ6k || id == kQwen3Asr17bQ5km;
}

// Models users can neither download nor choose as the default ("该模型暂不可用",
// 411006), nor keep as the default in settings.json: the hidden hotword
// Paraformer and the models above.
inline bool unavailable_to_users(std::string_view id) {
  return id == kParaformerContextual || cannot_run_in_this_build(id);
}

}  // namespace kv::model_ids

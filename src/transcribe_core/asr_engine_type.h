// Which recognition engine a catalogue model runs on.
//
//   auto t = kv::model_engine_type("sensevoice-small");   // AsrEngineType::sense_voice()
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct AsrEngineType {
  enum class Kind : int {
    ParaformerChinese = 0,
    ParaformerEnglish = 1,
    ParaformerContextual = 2,
    SenseVoice = 3,
    TranscribeCpp = 4,
    Custom = 5,
  };
  Kind kind = Kind::ParaformerChinese;
  std::string custom_name;  // Custom only

  static AsrEngineType of(Kind k) { return {k, {}}; }
  static AsrEngineType custom(std::string name) { return {Kind::Custom, std::move(name)}; }
  friend bool operator==(const AsrEngineType&, const AsrEngineType&) = default;
};

// Debug form: "ParaformerChinese", ..., "Custom(\"name\")".
std::string asr_engine_type_debug(const AsrEngineType& t);

// The fixed table from catalogue model id to engine type; none for an id that
// is not in the catalogue. Custom is never produced.
std::optional<AsrEngineType> model_engine_type(std::string_view model_id);

}  // namespace kv

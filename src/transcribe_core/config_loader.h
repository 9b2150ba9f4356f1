// The front-end part of a model folder's "config.yaml".
//
//   auto cfg = kv::config_loader::load_model_config(dir / "config.yaml");
//   if (!cfg) return cfg.error();            // "读取 config.yaml 失败: ..." or "解析 config.yaml
//   失败: ..." auto fbank = kv::new_fbank_extractor(float(cfg->frontend_conf.fs),
//   cfg->frontend_conf.n_mels, ...);
//
// Keys not listed here are ignored at every level; a listed key repeated within
// one mapping, a missing required key, or a value of the wrong type or out of
// range fails to parse. Values that would make the front end divide by zero
// (fs below 100 Hz, n_mels, lfr_m or lfr_n of 0, a non-finite dither) are refused
// here too. Nothing is cached; any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transcribe_core/core_error.h"

namespace kv::config_loader {

struct FrontendConfig {
  std::uint32_t fs = 0;
  std::string window;
  std::uint64_t n_mels = 0;
  std::uint32_t frame_length = 0;
  std::uint32_t frame_shift = 0;
  std::uint64_t lfr_m = 0;
  std::uint64_t lfr_n = 0;
  float dither = 1.0f;
};

// Every key optional, no defaults of its own; the consumers' fallbacks below.
struct ModelConfig {
  std::optional<std::int32_t> predictor_bias;
  std::optional<std::uint64_t> silence_pdf_num;
  std::optional<std::vector<std::uint64_t>> sil_pdf_ids;
  std::optional<float> speech_noise_thres;
  std::optional<float> speech_2_noise_ratio;

  std::int32_t predictor_bias_or_default() const { return predictor_bias.value_or(0); }
  std::vector<std::uint64_t> sil_pdf_ids_or_default() const {
    return sil_pdf_ids.value_or(std::vector<std::uint64_t>{0});
  }
  float speech_noise_thres_or_default() const { return speech_noise_thres.value_or(0.6f); }
  float speech_2_noise_ratio_or_default() const { return speech_2_noise_ratio.value_or(1.0f); }
};

struct Config {
  FrontendConfig frontend_conf;
  ModelConfig model_conf;
};

// The punctuation model's own "config.yaml": model_conf.punc_list only.
struct PuncModelConfig {
  std::vector<std::string> punc_list;
};
struct PuncConfig {
  PuncModelConfig model_conf;
};

TextResult<Config> load_model_config(const std::filesystem::path& path);
TextResult<PuncConfig> load_punc_config(const std::filesystem::path& path);

// The parsers behind the loaders: the YAML text to the record, or the YAML
// reader's description (without the "解析 config.yaml 失败: " prefix).
TextResult<Config> parse_model_config(const std::string& yaml_text);
TextResult<PuncConfig> parse_punc_config(const std::string& yaml_text);

// Reads a whole file as UTF-8 text, or the OS's (or the UTF-8 check's) description.
TextResult<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace kv::config_loader

namespace kv {
using config_loader::load_model_config;
}

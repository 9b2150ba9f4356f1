// Shared helpers of the punctuation tests: the generated CT-Transformer
// stand-ins and scratch folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "test_models/test_models.h"
#include "transcribe_core/punctuation_engine/ct_transformer.h"
#include "transcribe_core/resources.h"

namespace kv::punct_test {

inline std::shared_ptr<CtTransformer> load_model(const std::string& folder) {
  kv::testing::install_test_onnx_runtime();
  auto e = load_ct_transformer(punctuation_model_files(kv::testing::test_model_dir(folder)));
  EXPECT_TRUE(e) << folder << ": " << (e ? std::string() : e.error().message);
  return e ? std::make_shared<CtTransformer>(std::move(*e)) : nullptr;
}

// A fresh empty folder under the build tree, removed at the end of the scope.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::path(KV_BINARY_DIR) / "punctuation_scratch" / name) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace kv::punct_test

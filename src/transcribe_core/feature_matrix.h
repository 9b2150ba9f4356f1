// Dense row-major matrices of 32-bit floats: one row per frame.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kv {

// A borrowed row-major view; `data` holds rows x cols values.
struct MatrixView {
  const float* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;

  std::span<const float> row(std::size_t r) const { return {data + r * cols, cols}; }
};

// An owned row-major matrix.
struct FeatureMatrix {
  std::vector<float> data;
  std::size_t rows = 0;
  std::size_t cols = 0;

  FeatureMatrix() = default;
  FeatureMatrix(std::size_t r, std::size_t c) : data(r * c, 0.0f), rows(r), cols(c) {}

  float& at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  std::span<float> row(std::size_t r) { return {data.data() + r * cols, cols}; }
  std::span<const float> row(std::size_t r) const { return {data.data() + r * cols, cols}; }
  MatrixView view() const { return {data.data(), rows, cols}; }
  // Rows begin .. end (exclusive) as a view.
  MatrixView rows_view(std::size_t begin, std::size_t end) const {
    return {data.data() + begin * cols, end - begin, cols};
  }
  bool empty() const { return rows == 0; }
};

}  // namespace kv

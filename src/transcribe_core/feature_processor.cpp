/*
 * Turns filter-bank frames into stacked, normalised rows and loads the shift and scale vectors
 * that step needs. Loading splits the statistics text into lines, keeps the marked ones, parses
 * their bracketed numbers and passes two vectors to from_stats, which checks them before a
 * processor exists. On the numeric side process_features asks output_frames for the row count and
 * input_rows for the source range, then apply_lfr_cmvn does the work. A caller may also run those
 * three steps itself for a window of output rows, provided it supplies exactly the range
 * input_rows names. subtract_mean is independent of all this and edits its matrix in place.
 */
#include "transcribe_core/feature_processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "transcribe_core/config_loader.h"

namespace kv {
namespace {
constexpr const char* kTarget = "kestrovale_lib::transcribe_core::feature_processor";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A whole token as a 32-bit float: decimal, exponent, inf/infinity/nan.
bool parse_f32(const std::string& tok, float& out, std::string& why) {
  if (tok.empty()) {
    why = "cannot parse float from empty string";
    return false;
  }
  // The lower-case copy serves the checks, so "1E-3" and "INF" pass like their lower-case forms.
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::string lower;
  for (char c : tok)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string body = lower;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.erase(0, 1);
  }
  if (body == "inf" || body == "infinity") {
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  if (body == "nan") {
    out = NAN;
    return true;
  }
  // Digits with at most one point, then an optional exponent with digits.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." alone
  // fails.
  bool ok = digits > 0;
  if (ok && i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    ok = exp_digits > 0;
  }
  // The scan must end exactly at the end of the token. "1.5x" stops before the x and "0x10" after
  // its first zero, so both are refused although strtof would accept a prefix or the hexadecimal
  // form.
  if (!ok || i != body.size()) {
    why = "invalid float literal";
    return false;
  }
  out = std::strtof(tok.c_str(), nullptr);
  return true;
}

}  // namespace

TextResult<std::vector<float>> parse_cmvn_block(const std::string& line) {
  const std::size_t open = line.find('[');
  if (open == std::string::npos) return Err(std::string("未找到 '[' "));
  const std::size_t close = line.rfind(']');
  if (close == std::string::npos) return Err(std::string("未找到 ']' "));
  // A line such as "] [" has both brackets in the wrong order; without this test the unsigned
  // length below would wrap around.
  if (close <= open) return Err(std::string("方括号位置错误"));
  std::vector<float> values;
  const std::string inner = line.substr(open + 1, close - open - 1);
  std::size_t i = 0;
  while (i < inner.size()) {
    while (i < inner.size() && is_space(inner[i])) ++i;
    std::size_t j = i;
    while (j < inner.size() && !is_space(inner[j])) ++j;
    // Trailing blanks leave j equal to i, so no empty token reaches parse_f32, and "[ ]" yields an
    // empty vector instead of an error.
    if (j > i) {
      float v = 0;
      std::string why;
      if (!parse_f32(inner.substr(i, j - i), v, why)) return Err("解析数值失败: " + why);
      values.push_back(v);
    }
    i = j;
  }
  return values;
}

TextResult<FeatureProcessor> FeatureProcessor::from_stats(std::vector<float> shift,
                                                          std::vector<float> scale,
                                                          std::uint64_t lfr_m,
                                                          std::uint64_t lfr_n) {
  // output_frames divides by lfr_n, and input_rows computes lfr_m - 1 unsigned, which would wrap
  // at zero.
  if (lfr_m == 0 || lfr_n == 0) {
    return Err(fmt::format("LFR 参数无效: lfr_m={}, lfr_n={}（两者都必须至少为 1）", lfr_m, lfr_n));
  }
  // Equal lengths let apply_lfr_cmvn bound its access to both vectors by the size of shift_ alone.
  if (shift.size() != scale.size()) {
    return Err(fmt::format("CMVN 参数维度不匹配: mean={}, var={}", shift.size(), scale.size()));
  }
  FeatureProcessor p;
  p.shift_ = std::move(shift);
  p.scale_ = std::move(scale);
  p.lfr_m_ = lfr_m;
  p.lfr_n_ = lfr_n;
  return p;
}

TextResult<FeatureProcessor> new_feature_processor(const std::filesystem::path& cmvn_file,
                                                   std::uint64_t lfr_m, std::uint64_t lfr_n) {
  KV_DEBUG(kTarget, "初始化特征处理器: lfr_m={}, lfr_n={}, cmvn_file={}", lfr_m, lfr_n,
           log::cut(cmvn_file.string()));
  auto read = config_loader::read_utf8_file(cmvn_file);
  if (!read) return Err("读取 am.mvn 失败: " + read.error());
  const std::string text = std::move(*read);
  std::vector<std::string> blocks;
  std::size_t pos = 0;
  // For "a\nb" the line ends are found at 1 and 3; pos then becomes 4, past the size, and the loop
  // stops.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("<LearnRateCoef>") != std::string::npos) blocks.push_back(std::move(line));
    pos = nl + 1;
  }
  if (blocks.size() < 2) {
    return Err(fmt::format("am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: {}", blocks.size()));
  }
  auto shift = parse_cmvn_block(blocks[0]);
  if (!shift) return Err(shift.error());
  auto scale = parse_cmvn_block(blocks[1]);
  if (!scale) return Err(scale.error());
  if (shift->size() != scale->size()) {
    return Err(fmt::format("CMVN 参数维度不匹配: mean={}, var={}", shift->size(), scale->size()));
  }
  // Taken before the vectors are moved out, because the trace messages below still need it.
  const std::size_t dim = shift->size();
  auto p = FeatureProcessor::from_stats(std::move(*shift), std::move(*scale), lfr_m, lfr_n);
  if (!p) return p;
  KV_TRACE(kTarget, "CMVN 参数加载: mean 维度={}, var 维度={}", dim, dim);
  KV_TRACE(kTarget, "CMVN 参数加载成功，维度: {}", dim);
  return p;
}

// Division rounded up: with lfr_n = 6, 10 input frames give 15 / 6 = 2 rows, and 0 frames give 5 /
// 6 = 0.
std::size_t FeatureProcessor::output_frames(std::size_t t) const {
  return static_cast<std::size_t>((t + lfr_n_ - 1) / lfr_n_);
}

FeatureProcessor::RowRange FeatureProcessor::input_rows(std::size_t t, std::size_t start,
                                                        std::size_t end) const {
  if (start >= end) return {};
  // Signed arithmetic is needed because the left context reaches before frame 0. With lfr_m = 7,
  // lfr_n = 6 and t = 10, p is 3: outputs 0..2 span -3..10, cut to rows 0..10, while output 1
  // alone needs rows 3..10.
  const std::int64_t p = static_cast<std::int64_t>((lfr_m_ - 1) / 2);
  const std::int64_t first = static_cast<std::int64_t>(start * lfr_n_) - p;
  const std::int64_t last = static_cast<std::int64_t>(lfr_m_ + lfr_n_ * (end - 1)) - p;
  RowRange r;
  r.row_start = static_cast<std::size_t>(std::max<std::int64_t>(0, first));
  r.row_end = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(t), last));
  return r;
}

FeatureMatrix FeatureProcessor::apply_lfr_cmvn(MatrixView rows, std::size_t t, std::size_t start,
                                               std::size_t end) const {
  assert(start <= end && end <= output_frames(t));
  const std::size_t n_mels = rows.cols;
  const std::size_t m = static_cast<std::size_t>(lfr_m_);
  const std::size_t width = m * n_mels;
  FeatureMatrix out(end - start, width);
  if (start == end || t == 0) return out;
  const RowRange range = input_rows(t, start, end);
  assert(rows.rows == range.row_end - range.row_start);
  const std::int64_t p = static_cast<std::int64_t>((lfr_m_ - 1) / 2);
  // Clamping uses the full length t, not the slice's, so edge frames repeat only at the true ends
  // of the utterance and a window in the middle gives the same values as a whole run.
  const std::int64_t last_frame = static_cast<std::int64_t>(t) - 1;
  // Columns beyond the statistics are stacked but left unnormalised; surplus statistics are
  // ignored.
  const std::size_t norm_cols = std::min(width, shift_.size());
  for (std::size_t i = start; i < end; ++i) {
    float* dst = out.data.data() + (i - start) * width;
    for (std::size_t k = 0; k < m; ++k) {
      // With lfr_m = 7 and lfr_n = 6, row 0 asks for frames -3..3 and gets 0, 0, 0, 0, 1, 2, 3
      // after the clamp. Subtracting row_start below turns the frame number into an index within
      // the slice.
      std::int64_t s = static_cast<std::int64_t>(i * lfr_n_ + k) - p;
      s = std::clamp<std::int64_t>(s, 0, last_frame);
      const float* src = rows.data + (static_cast<std::size_t>(s) - range.row_start) * n_mels;
      std::copy(src, src + n_mels, dst + k * n_mels);
    }
    for (std::size_t j = 0; j < norm_cols; ++j) dst[j] = (dst[j] + shift_[j]) * scale_[j];
  }
  return out;
}

FeatureMatrix FeatureProcessor::process_features(FeatureMatrix fbank) const {
  const std::size_t t = fbank.rows;
  const std::size_t n = output_frames(t);
  FeatureMatrix out;
  if (n == 0) {
    // An empty result still carries the stacked width, so its column count agrees with that of
    // non-empty results.
    out = FeatureMatrix(0, static_cast<std::size_t>(lfr_m_) * fbank.cols);
  } else {
    // Trailing frames can go unused: lfr_m = 1, lfr_n = 6 and 10 frames need only rows 0 to 6.
    // Passing the whole matrix would then break the row-count assertion in apply_lfr_cmvn.
    const RowRange r = input_rows(t, 0, n);
    out = apply_lfr_cmvn(fbank.rows_view(r.row_start, r.row_end), t, 0, n);
  }
  std::vector<float>().swap(fbank.data);  // release the input now
  return out;
}

void subtract_mean(FeatureMatrix& f) {
  // Guards the division by the row count. A matrix of one finite row becomes all zeros.
  if (f.rows == 0 || f.cols == 0) return;
  std::vector<float> sum(f.cols, 0.0f);
  for (std::size_t r = 0; r < f.rows; ++r) {
    const float* row = f.data.data() + r * f.cols;
    for (std::size_t c = 0; c < f.cols; ++c) sum[c] += row[c];
  }
  const float n = static_cast<float>(f.rows);
  for (std::size_t c = 0; c < f.cols; ++c) sum[c] /= n;
  for (std::size_t r = 0; r < f.rows; ++r) {
    float* row = f.data.data() + r * f.cols;
    for (std::size_t c = 0; c < f.cols; ++c) row[c] -= sum[c];
  }
}

}  // namespace kv

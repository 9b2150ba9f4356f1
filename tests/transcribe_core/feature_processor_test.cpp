// LFR stacking, CMVN, "am.mvn" reading and per-bin mean removal.
#include "transcribe_core/feature_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "base/log.h"
#include "fixture_io.h"

namespace kv {
namespace {

// Empty statistics switch normalisation off, which leaves pure frame stacking with m frames per
// row and a step of n.
FeatureProcessor plain(std::uint64_t m, std::uint64_t n) {
  auto p = FeatureProcessor::from_stats({}, {}, m, n);
  EXPECT_TRUE(p.ok());
  return std::move(*p);
}

// Input frame t holds the value t in each of its `cols` columns.
FeatureMatrix numbered(std::size_t rows, std::size_t cols) {
  FeatureMatrix m(rows, cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) m.at(r, c) = static_cast<float>(r);
  return m;
}

// The source frame of each block of each output row.
std::vector<std::vector<int>> sources(const FeatureMatrix& out, std::size_t m, std::size_t cols) {
  std::vector<std::vector<int>> s(out.rows);
  for (std::size_t r = 0; r < out.rows; ++r) {
    for (std::size_t k = 0; k < m; ++k) {
      s[r].push_back(static_cast<int>(out.at(r, k * cols)));
      for (std::size_t c = 1; c < cols; ++c)
        EXPECT_EQ(out.at(r, k * cols + c), out.at(r, k * cols));
    }
  }
  return s;
}

TEST(Lfr, StackingTable) {
  struct Case {
    std::size_t m, n, t;
    std::vector<std::vector<int>> want;
  };
  // Block k of row r takes frame r * n + k - (m - 1) / 2, held within 0 and t - 1, so the first
  // and last frames repeat at the edges. For 7/6/8, row 1 starts at 6 - 3 = 3 and would run to 9,
  // giving 3 4 5 6 7 7 7. The row count is t / n rounded up: 8 / 6 gives 2 and 7 / 3 gives 3.
  const Case cases[] = {
      {7, 6, 10, {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}}},
      {7, 6, 8, {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 7, 7}}},
      {7, 6, 1, {{0, 0, 0, 0, 0, 0, 0}}},
      {5, 1, 4, {{0, 0, 0, 1, 2}, {0, 0, 1, 2, 3}, {0, 1, 2, 3, 3}, {1, 2, 3, 3, 3}}},
      {1, 1, 3, {{0}, {1}, {2}}},
      {2, 3, 7, {{0, 1}, {3, 4}, {6, 6}}},
      {7, 6, 0, {}},
  };
  for (const Case& c : cases) {
    const FeatureProcessor p = plain(c.m, c.n);
    EXPECT_EQ(p.output_frames(c.t), c.want.size());
    const FeatureMatrix out = p.process_features(numbered(c.t, 3));
    EXPECT_EQ(out.rows, c.want.size());
    EXPECT_EQ(out.cols, c.m * 3);
    EXPECT_EQ(sources(out, c.m, 3), c.want) << c.m << "/" << c.n << "/" << c.t;
  }
}

// Ranges of output frames computed from only the rows they need give the same
// rows as the whole matrix.
TEST(Lfr, RangesFromTheirOwnRowsMatchTheWhole) {
  const FeatureProcessor p = plain(7, 6);
  // 53 frames with a step of 6 give 9 output rows, and the last one needs repeated frames at the
  // end. The loops try each pair start <= end, including the empty ranges.
  const std::size_t t = 53;
  FeatureMatrix in(t, 4);
  for (std::size_t i = 0; i < in.data.size(); ++i) in.data[i] = std::sin(0.37f * i);
  const FeatureMatrix whole = p.process_features(in);
  const std::size_t n = p.output_frames(t);
  for (std::size_t start = 0; start <= n; ++start) {
    for (std::size_t end = start; end <= n; ++end) {
      // input_rows names the half-open range of input rows that an output range depends on. The
      // total t is still passed along with the partial view, because edge repetition depends on
      // where the full utterance ends and not on where the view does.
      const auto r = p.input_rows(t, start, end);
      // An empty output range gets a view with no rows and a null pointer, but with the right
      // column count.
      const FeatureMatrix part =
          start == end ? p.apply_lfr_cmvn(MatrixView{nullptr, 0, 4}, t, start, end)
                       : p.apply_lfr_cmvn(in.rows_view(r.row_start, r.row_end), t, start, end);
      ASSERT_EQ(part.rows, end - start);
      for (std::size_t i = start; i < end; ++i) {
        for (std::size_t c = 0; c < whole.cols; ++c)
          ASSERT_EQ(part.at(i - start, c), whole.at(i, c));
      }
    }
  }
}

TEST(Cmvn, AddThenScaleOnCoveredColumnsOnly) {
  auto p = FeatureProcessor::from_stats({-1, -1, -1}, {2, 2, 2}, 1, 1);
  ASSERT_TRUE(p.ok());
  FeatureMatrix in(1, 4);
  in.data = {3, 3, 3, 3};
  const FeatureMatrix out = p->process_features(in);
  // The shift is added before scaling: (3 - 1) * 2 = 4. Scaling first would give 3 * 2 - 1 = 5.
  EXPECT_EQ(out.data, (std::vector<float>{4, 4, 4, 3}));  // the fourth column is not covered
  // Statistics wider than the features are allowed, and the surplus entries go unused: (3 + 1) * 1
  // = 4 in each of the four columns.
  auto wide = FeatureProcessor::from_stats({1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, 1, 1);
  EXPECT_EQ(wide->process_features(in).data, (std::vector<float>{4, 4, 4, 4}));
}

// Against numpy over real features: lfr_m 7, lfr_n 6, a 560-wide am.mvn.
TEST(LfrCmvnReference, MatchesNumpy) {
  auto p = new_feature_processor(test::fixture_path("test_am.mvn"), 7, 6);
  ASSERT_TRUE(p.ok()) << p.error();
  // 560 is 7 stacked frames of 80 mel bins, so the statistics cover a stacked row exactly.
  EXPECT_EQ(p->cmvn_dim(), 560u);
  const FeatureMatrix want = test::read_matrix("lfr_cmvn_expected.f32");
  const FeatureMatrix got = p->process_features(test::read_matrix("fbank_whole_hamming.f32"));
  ASSERT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.cols, want.cols);
  double worst = 0;
  for (std::size_t i = 0; i < got.data.size(); ++i) {
    // The error is relative for expected values above 1 in magnitude and absolute below that, so
    // values near zero do not inflate it.
    worst = std::max(worst, std::abs(double(got.data[i]) - want.data[i]) /
                                std::max(1.0, std::abs(double(want.data[i]))));
  }
  EXPECT_LT(worst, 1e-5);
}

// Writes one statistics block. The brackets come from the caller, so cases can omit or swap them.
// The first block in a file is read as the shift, the second as the scale.
std::string block(const std::string& inner) { return "<LearnRateCoef> 0 " + inner + "\n"; }

TEST(AmMvn, ReadingRulesAndErrors) {
  const auto dir = test::scratch_dir("am_mvn");
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    std::vector<float> shift, scale;
  };
  std::string b560 = "[", b400 = "[";
  for (int i = 0; i < 560; ++i) b560 += " 1";
  for (int i = 0; i < 400; ++i) b400 += " 1";
  b560 += " ]";
  b400 += " ]";
  // Surrounding tags and carriage returns are ignored, and a third block is not even parsed: "x y
  // z" would otherwise fail as numbers. Empty brackets load as empty statistics. Two blocks of
  // unequal length are refused, since each column needs both a shift and a scale.
  const Case cases[] = {
      {"<AddShift> 2 2\n" + block("[ -1.5 2 ]") + "<Rescale> 2 2\r\n" + block("[ 0.5 1e-1 ]\r"),
       "",
       {-1.5f, 2.0f},
       {0.5f, 0.1f}},
      {block("[ 1 ]") + block("[ 2 ]") + block("[ x y z ]"), "", {1.0f}, {2.0f}},
      {block("[ ]") + block("[]"), "", {}, {}},
      {"", "am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: 0", {}, {}},
      {block("[ 1 2 ]"), "am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: 1", {}, {}},
      {block(b560) + block(b400), "CMVN 参数维度不匹配: mean=560, var=400", {}, {}},
      {block("1 2 3") + block("[ 1 ]"), "未找到 '[' ", {}, {}},
      {block("[ 1 ]") + block("[ 1 2"), "未找到 ']' ", {}, {}},
      {block("] 1 [") + block("[ 1 ]"), "方括号位置错误", {}, {}},
      {block("[ 1.2.3 ]") + block("[ 1 ]"), "解析数值失败: ", {}, {}},
      {block("[ 1 ]") + block("[ abc ]"), "解析数值失败: ", {}, {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A file per case, numbered in table order, so that no case reads the text of another.
    const auto path = dir / ("am" + std::to_string(i++) + ".mvn");
    test::write_text(path, c.text);
    auto p = new_feature_processor(path, 5, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << p.error();
      EXPECT_EQ(p->shift(), c.shift);
      EXPECT_EQ(p->scale(), c.scale);
    } else {
      ASSERT_FALSE(p.ok()) << c.text.substr(0, 60);
      // For unreadable numbers only the prefix is fixed and some cause must follow; the other
      // messages are compared in full.
      if (c.error == "解析数值失败: ") {
        EXPECT_EQ(p.error().rfind(c.error, 0), 0u) << p.error();
        EXPECT_GT(p.error().size(), c.error.size());
      } else {
        EXPECT_EQ(p.error(), c.error);
      }
    }
  }
  auto missing = new_feature_processor(dir / "none.mvn", 5, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("读取 am.mvn 失败: ", 0), 0u) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("读取 am.mvn 失败: ").size());
}

TEST(AmMvn, ZeroLfrParametersAreRefused) {
  const auto dir = test::scratch_dir("am_mvn_lfr");
  // The file itself is valid, so the refusal can only come from the stacking parameters.
  test::write_text(dir / "am.mvn", block("[ 1 ]") + block("[ 2 ]"));
  for (auto [m, n] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {7, 0}, {0, 0}}) {
    auto p = new_feature_processor(dir / "am.mvn", m, n);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "LFR 参数无效: lfr_m=" + std::to_string(m) +
                             ", lfr_n=" + std::to_string(n) + "（两者都必须至少为 1）");
  }
}

TEST(AmMvn, Logs) {
  const auto dir = test::scratch_dir("am_mvn_logs");
  test::write_text(dir / "am.mvn", block("[ 1 2 ]") + block("[ 3 4 ]"));
  // Trace admits the messages of each level, and the capture has to be open before the load. The
  // level is put back to Info before the checks.
  log::set_max_level(log::Level::Trace);
  log::ScopedCapture cap;
  ASSERT_TRUE(new_feature_processor(dir / "am.mvn", 7, 6).ok());
  log::set_max_level(log::Level::Info);
  EXPECT_EQ(cap->matching("初始化特征处理器: lfr_m=7, lfr_n=6, cmvn_file=").size(), 1u);
  EXPECT_EQ(cap->matching("CMVN 参数加载: mean 维度=2, var 维度=2").size(), 1u);
  EXPECT_EQ(cap->matching("CMVN 参数加载成功，维度: 2").size(), 1u);
}

TEST(SubtractMean, PerColumn) {
  FeatureMatrix m(2, 2);
  m.data = {1, 10, 3, 30};
  subtract_mean(m);
  // The column means are (1 + 3) / 2 = 2 and (10 + 30) / 2 = 20, and each is subtracted from its
  // own column only.
  EXPECT_EQ(m.data, (std::vector<float>{-1, -10, 1, 10}));
  // With no rows there is no mean to divide out, and the call must leave the matrix as it is; the
  // same goes for a matrix without columns below.
  FeatureMatrix empty(0, 80);
  subtract_mean(empty);
  EXPECT_EQ(empty.rows, 0u);
  FeatureMatrix no_bins(3, 0);
  subtract_mean(no_bins);
  EXPECT_EQ(no_bins.rows, 3u);
  // A single row is its own mean, so it becomes zero throughout.
  FeatureMatrix one(1, 3);
  one.data = {5, -2, 7};
  subtract_mean(one);
  EXPECT_EQ(one.data, (std::vector<float>{0, 0, 0}));
}

}  // namespace
}  // namespace kv

// Number normaliser cost: microseconds per transcript line against copying the
// same lines, and the growth from a 10,000-numeral line to a 20,000-numeral line
// (goal: twice the length costs at most 2.5 times the time).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tallisk/normalizer.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

// A number up to 99999 the way it is spoken: 三万五千零二十.
std::string spoken(int n) {
  // Indexed by the power of ten; the empty first entry leaves the ones digit without a unit.
  static const char* const units[] = {"", "十", "百", "千", "万"};
  std::string out;
  bool zero = false;
  for (int p = 4; p >= 0; --p) {
    int base = 1;
    for (int k = 0; k < p; ++k) base *= 10;
    const int d = (n / base) % 10;
    if (d == 0) {
      // A zero is only remembered here and written when a later nonzero digit follows. Leading
      // zeros are dropped, a run of zeros gives one 零, and trailing zeros give none: 30005 becomes
      // 三万零五, and 35000 becomes 三万五千.
      zero = !out.empty();
      continue;
    }
    if (zero) out += "零";
    zero = false;
    // The digit is written even before 十, so 12 gives 一十二, not 十二.
    out += kDigits[d];
    out += units[p];
  }
  // Within the supported range only 0 reaches this point with nothing written.
  return out.empty() ? "零" : out;
}

// Reads digits out one by one without units, as in a phone number, so zeros are kept wherever they
// fall.
std::string digits_spoken(std::mt19937& rng, int count) {
  std::string out;
  for (int k = 0; k < count; ++k) out += kDigits[rng() % 10];
  return out;
}

// Transcript-like lines: plain clauses, and clauses with every kind of numeral.
std::string transcript_line(std::mt19937& rng) {
  static const char* const plain[] = {"我们今天讨论一下这个方案",
                                      "大家有什么意见可以提出来",
                                      "这个问题需要再确认",
                                      "好的，没问题",
                                      "然后呢",
                                      "我觉得还可以再优化"};
  std::string line;
  // Two to five clauses per line.
  const int clauses = 2 + static_cast<int>(rng() % 4);
  for (int c = 0; c < clauses; ++c) {
    if (c > 0) line += "，";
    // Values 0 to 5 each pick a numeral pattern and 6 to 9 fall to the default, so about four
    // clauses in ten are plain text.
    switch (rng() % 10) {
      case 0:
        // The range is 1 to 99999, the most the five places in spoken can hold.
        line += "预算大概是" + spoken(static_cast<int>(rng() % 99999) + 1) + "元";
        break;
      case 1:
        line += "增长了百分之" + spoken(static_cast<int>(rng() % 100));
        break;
      case 2:
        line += "我们下午" + spoken(static_cast<int>(1 + rng() % 11)) + "点半开会";
        break;
      case 3:
        // The three fixed digits and eight random ones make an eleven-digit number.
        line += "电话是幺三八" + digits_spoken(rng, 8);
        break;
      case 4:
        line += "二〇二四年" + spoken(static_cast<int>(1 + rng() % 12)) + "月五号";
        break;
      case 5:
        // One digit, 点 and two more digits form a decimal, such as 三点一四倍.
        line += "大约" + spoken(static_cast<int>(rng() % 10)) + "点" + digits_spoken(rng, 2) + "倍";
        break;
      default:
        line += plain[rng() % std::size(plain)];
        break;
    }
  }
  line += "。";
  return line;
}

// Keeps the fastest of the runs, since interruptions can only add time; the huge starting value is
// replaced by the first run.
template <class F>
double best_seconds(int reps, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Cycles through the eight kinds in order. Both 10,000 and 20,000 are multiples of eight, so the
// longer line is exactly the shorter one twice over, with the same mix of numerals.
std::string numeral_line(int numerals) {
  static const char* const kinds[] = {
      "三万五千",           "一百五",         "三点一四", "百分之五十",
      "二〇二四年三月五日", "幺三八一二三四", "十八岁",   "下午三点半"};
  std::string line;
  for (int k = 0; k < numerals; ++k) {
    line += kinds[k % std::size(kinds)];
    line += "，";
  }
  return line;
}

}  // namespace

int main() {
  const tallisk::Normalizer& normalizer = tallisk::NORMALIZER;

  // The fixed seed gives every run of the same build the same lines, so its figures can be
  // compared.
  std::mt19937 rng(2026);
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (int k = 0; k < 10000; ++k) {
    lines.push_back(transcript_line(rng));
    bytes += lines.back().size();
  }
  // Collects output sizes from the timed work and is read by the final return, so the results
  // count as used.
  std::size_t sink = 0;
  // Has the same vector handling as the normalising run below, including freeing the output inside
  // the timed call, so the two differ only in what is done per line.
  const double copy_s = best_seconds(20, [&] {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(l);
    sink += out.back().size();
  });
  const double norm_s = best_seconds(10, [&] {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(normalizer.normalize(l));
    sink += out.back().size();
  });
  std::printf("transcript lines: %zu lines, %.1f bytes per line\n", lines.size(),
              static_cast<double>(bytes) / lines.size());
  std::printf("  copy      %8.3f us/line\n", copy_s * 1e6 / lines.size());
  std::printf("  normalize %8.3f us/line\n", norm_s * 1e6 / lines.size());
  std::printf("  ratio normalize/copy: %.1f\n", norm_s / copy_s);
  std::printf("  example: %s\n       -> %s\n", lines[3].c_str(),
              normalizer.normalize(lines[3]).c_str());

  const std::string shorter = numeral_line(10000);
  const std::string longer = numeral_line(20000);
  // Each length in its own block of runs, best of each: interleaving them makes the
  // allocator return and re-fault the longer line's buffers on every run, which
  // measures the allocator rather than the normaliser.
  const double short_s = best_seconds(15, [&] { sink += normalizer.normalize(shorter).size(); });
  const double long_s = best_seconds(15, [&] { sink += normalizer.normalize(longer).size(); });
  std::printf("long lines:\n");
  std::printf("  10000 numerals (%zu bytes) %8.2f ms\n", shorter.size(), short_s * 1e3);
  std::printf("  20000 numerals (%zu bytes) %8.2f ms\n", longer.size(), long_s * 1e3);
  std::printf("  ratio 20000/10000: %.2f (goal <= 2.5)\n", long_s / short_s);
  // The exit code reflects only whether any output was produced; missing the goal does not change
  // it.
  return sink == 0 ? 1 : 0;
}

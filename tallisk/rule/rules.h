// The twelve built-in conversion rules. Each is a value without fields; all of
// them may serve several threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tallisk/types.h"

namespace tallisk {

#define TALLISK_DECLARE_RULE(Type, Name, Priority)                                             \
  class Type final : public Rule {                                                             \
   public:                                                                                     \
    static constexpr std::string_view kName = Name;                                            \
    static constexpr std::uint16_t kPriority = Priority;                                       \
    std::string_view name() const override { return kName; }                                   \
    std::uint16_t priority() const override { return kPriority; }                              \
    void apply(const RuleContext& context, std::vector<Candidate>& candidates) const override; \
  }

// Codes mixing ASCII with Chinese digits: A一二 -> A12, 五G -> 5G.
TALLISK_DECLARE_RULE(MixedCodeRule, "mixed_code", 900);
// 百分之五十 -> 50%.
TALLISK_DECLARE_RULE(PercentRule, "percent", 850);
// 千分之三 -> 3‰.
TALLISK_DECLARE_RULE(PermilleRule, "permille", 850);
// 三分之一 -> 1/3.
TALLISK_DECLARE_RULE(FractionRule, "fraction", 830);
// 二〇二四年三月五日 -> 2024年3月5日.
TALLISK_DECLARE_RULE(DateRule, "date", 800);
// 一九二点一六八点一点一 -> 192.168.1.1.
TALLISK_DECLARE_RULE(IpRule, "ip", 790);
// 三点一四 -> 3.14.
TALLISK_DECLARE_RULE(DecimalRule, "decimal", 780);
// 三点半 -> 3:30, 下午三点 -> 3点.
TALLISK_DECLARE_RULE(TimeRule, "time", 700);
// 幺三八 -> 138.
TALLISK_DECLARE_RULE(DigitSequenceRule, "digit_sequence", 600);
// 三公里 -> 3公里, 三块五 -> 3块5.
TALLISK_DECLARE_RULE(MeasureRule, "measure", 550);
// 三万五 -> 35000.
TALLISK_DECLARE_RULE(AbbrNumberRule, "abbr_number", 500);
// 三十五 -> 35, 三十万 -> 30万.
TALLISK_DECLARE_RULE(FullNumberRule, "full_number", 400);

#undef TALLISK_DECLARE_RULE

}  // namespace tallisk

// Protects fixed words (idioms such as 一五一十) from every rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tallisk/types.h"

namespace tallisk {

class BlacklistProtector final : public Protector {
 public:
  static constexpr std::string_view kName = "blacklist";
  // Keeps the non-empty words unchanged (matching is byte-wise and case-sensitive).
  explicit BlacklistProtector(const std::vector<std::string>& words);

  std::string_view name() const override { return kName; }
  // For each word independently: every non-overlapping occurrence, left to right.
  void protect(const ProtectorContext& context, std::vector<ProtectedSpan>& spans) const override;

  const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;
};

}  // namespace tallisk

/*
 * Quotes each name first, then joins them, so an empty vector gives "[]".
 */
#include "transcribe_core/asr/debug_text.h"

namespace kv::asr {

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(debug_quoted(n));
  return debug_list(quoted);
}

}  // namespace kv::asr

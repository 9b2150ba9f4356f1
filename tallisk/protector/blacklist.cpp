/*
 * Marks byte spans of fixed words by plain substring search. Spans of different words may overlap
 * each other, which the resolver accepts.
 */
#include "tallisk/protector/blacklist.h"

namespace tallisk {

BlacklistProtector::BlacklistProtector(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    // An empty word would match without moving the search position, and protect would loop
    // forever.
    if (!w.empty()) words_.push_back(w);
  }
}

void BlacklistProtector::protect(const ProtectorContext& context,
                                 std::vector<ProtectedSpan>& spans) const {
  for (const auto& word : words_) {
    std::size_t at = 0;
    while (true) {
      const std::size_t found = context.text.find(word, at);
      if (found == std::string_view::npos) break;
      spans.push_back(ProtectedSpan{kName, found, found + word.size()});
      at = found + word.size();
    }
  }
}

}  // namespace tallisk

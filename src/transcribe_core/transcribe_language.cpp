/*
 * Converts between a language and its code by position alone, so the enumerators and
 * kTranscribeLanguageCodes must keep the same order.
 */
#include "transcribe_core/transcribe_language.h"

namespace kv {

std::string_view transcribe_language_text(TranscribeLanguage l) {
  return kTranscribeLanguageCodes[static_cast<int>(l)];
}

std::optional<TranscribeLanguage> parse_transcribe_language(std::string_view s) {
  for (std::size_t i = 0; i < kTranscribeLanguageCodes.size(); ++i)
    if (kTranscribeLanguageCodes[i] == s) return static_cast<TranscribeLanguage>(i);
  return std::nullopt;
}

}  // namespace kv

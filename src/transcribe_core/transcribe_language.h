// The language a recognition run is asked for: "auto" or one of 30 language
// codes. The settings file, the commands and the engines all spell it with the
// codes below, in this order.
//
//   auto code = kv::transcribe_language_text(kv::TranscribeLanguage::Yue);   // "yue"
//   auto lang = kv::parse_transcribe_language("fil");                        // Fil
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kv {

// "auto" and the 30 language codes, in this order.
enum class TranscribeLanguage {
  Auto,
  Zh,
  En,
  Yue,
  Ja,
  Ko,
  Ar,
  De,
  Fr,
  Es,
  Pt,
  Id,
  It,
  Ru,
  Th,
  Vi,
  Tr,
  Hi,
  Ms,
  Nl,
  Sv,
  Da,
  Fi,
  Pl,
  Cs,
  Fil,
  Fa,
  El,
  Ro,
  Hu,
  Mk,
};
inline constexpr int kTranscribeLanguageCount = 31;

// The spelling of each language, indexed by its enumerator.
inline constexpr std::array<std::string_view, kTranscribeLanguageCount> kTranscribeLanguageCodes = {
    "auto", "zh", "en", "yue", "ja", "ko", "ar", "de", "fr", "es", "pt",
    "id",   "it", "ru", "th",  "vi", "tr", "hi", "ms", "nl", "sv", "da",
    "fi",   "pl", "cs", "fil", "fa", "el", "ro", "hu", "mk"};

std::string_view transcribe_language_text(TranscribeLanguage l);
// None for any text that is not one of the codes (exact, case-sensitive).
std::optional<TranscribeLanguage> parse_transcribe_language(std::string_view s);

}  // namespace kv

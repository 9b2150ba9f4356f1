/*
 * Builds the prompt text for a run and turns the model's reply back into a language code and a
 * transcript, keeping no state between calls. One table serves both directions: a code becomes the
 * name written into the prompt, and a name found in a reply becomes a code again. A separate check
 * on token ids spots looping output by how few different ids fill the latest window.
 */
#include "platform/transcribe/qwen3_asr_reply.h"

#include <array>
#include <cmath>
#include <map>
#include <utility>

namespace transcribe_impl {
namespace {

// The program's codes and the names Qwen3-ASR knows its languages by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kLanguages = {{
    {"zh", "Chinese"},    {"en", "English"},    {"yue", "Cantonese"}, {"ja", "Japanese"},
    {"ko", "Korean"},     {"ar", "Arabic"},     {"de", "German"},     {"fr", "French"},
    {"es", "Spanish"},    {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ru", "Russian"},    {"th", "Thai"},       {"vi", "Vietnamese"}, {"tr", "Turkish"},
    {"hi", "Hindi"},      {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},    {"pl", "Polish"},     {"cs", "Czech"},
    {"fil", "Filipino"},  {"fa", "Persian"},    {"el", "Greek"},      {"ro", "Romanian"},
    {"hu", "Hungarian"},  {"mk", "Macedonian"},
}};

constexpr std::string_view kAsrText = "<asr_text>";
constexpr std::string_view kLanguageWord = "language ";

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> qwen3_language_name(std::string_view code) {
  for (const auto& [c, name] : kLanguages) {
    if (c == code) return name;
  }
  return std::nullopt;
}

// The match is exact and case-sensitive, so "english" finds nothing. The returned view points at a
// string literal and stays valid.
std::optional<std::string_view> qwen3_language_code(std::string_view name) {
  for (const auto& [code, n] : kLanguages) {
    if (n == name) return code;
  }
  return std::nullopt;
}

std::string qwen3_asr_prompt(std::string_view media_marker, std::string_view language) {
  // The assistant turn is left open, without "<|im_end|>", so that generation continues it.
  std::string p = "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n";
  p += media_marker;
  p += "<|im_end|>\n<|im_start|>assistant\n";
  if (!language.empty()) {
    p += kLanguageWord;
    p += language;
    p += kAsrText;
  }
  return p;
}

Qwen3Reply parse_qwen3_reply(std::string_view reply) {
  Qwen3Reply out;
  // Without the tag the whole reply is transcript and the language stays empty. "language
  // English<asr_text>Hi<|im_end|>" gives "en" and "Hi"; an unknown name leaves the language empty,
  // but its head is still cut off.
  if (const std::size_t at = reply.rfind(kAsrText); at != std::string_view::npos) {
    const std::string_view head = trim(reply.substr(0, at));
    if (const std::size_t word = head.rfind(kLanguageWord); word != std::string_view::npos) {
      const std::string_view name = trim(head.substr(word + kLanguageWord.size()));
      if (const auto code = qwen3_language_code(name)) out.language = std::string(*code);
    }
    reply.remove_prefix(at + kAsrText.size());
  }
  std::string text;
  text.reserve(reply.size());
  while (!reply.empty()) {
    const std::size_t open = reply.find("<|");
    if (open == std::string_view::npos) {
      text += reply;
      break;
    }
    // Searching from open + 2 keeps the bar of "<|" from also closing the marker, as in "<|>". An
    // unclosed "<|" is kept as text with all that follows.
    const std::size_t close = reply.find("|>", open + 2);
    if (close == std::string_view::npos) {
      text += reply;
      break;
    }
    text += reply.substr(0, open);
    reply.remove_prefix(close + 2);
  }
  out.text = std::string(trim(text));
  return out;
}

bool tokens_repeating(const std::vector<int>& tokens, std::size_t window) {
  if (window == 0 || tokens.size() < window) return false;
  std::map<int, int> counts;
  for (std::size_t i = tokens.size() - window; i < tokens.size(); ++i) ++counts[tokens[i]];
  double entropy = 0;
  for (const auto& [id, count] : counts) {
    const double p = static_cast<double>(count) / static_cast<double>(window);
    entropy -= p * std::log(p);
  }
  // With 32 ids, 8 different ones four times each give ln 8 = 2.08 and count as looping; 16 twice
  // each give ln 16 = 2.77 and do not. A window of 11 or fewer is below the threshold whatever it
  // holds, since ln 11 = 2.398.
  return entropy < 2.4;
}

}  // namespace transcribe_impl

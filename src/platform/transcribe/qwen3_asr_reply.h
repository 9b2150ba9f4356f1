// Inside the speech library: the text side of a Qwen3-ASR run, free of any
// model. The prompt is Qwen3-ASR's own chat form; a language is forced by
// writing the reply's opening ("language Chinese<asr_text>") into the prompt.
// The model's reply opens with "language <Name><asr_text>" unless that was
// forced; the transcript is what follows, without chat markers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe_impl {

// The English name Qwen3-ASR uses for one of the program's language codes
// ("zh" -> "Chinese", "fil" -> "Filipino"); none for a code it does not know.
std::optional<std::string_view> qwen3_language_name(std::string_view code);
// The code of an English language name in a reply ("English" -> "en"); none
// when unknown.
std::optional<std::string_view> qwen3_language_code(std::string_view name);

// The whole prompt, with the media marker where the audio goes. `language`
// is a name from qwen3_language_name, or empty to let the model say.
std::string qwen3_asr_prompt(std::string_view media_marker, std::string_view language);

struct Qwen3Reply {
  std::string text;      // the transcript alone, trimmed
  std::string language;  // the code of the language the reply names; empty: none
};

// Splits a reply (special tokens rendered as text) into its language and its
// transcript: everything up to the last "<asr_text>" goes, then every chat
// marker ("<|...|>") and a leading or trailing blank.
Qwen3Reply parse_qwen3_reply(std::string_view reply);

// Whether the last `window` token ids repeat so much that the output has
// started looping: their entropy is below whisper.cpp's threshold (2.4 nats),
// the same rule the Whisper runs use. False while fewer than `window` exist.
bool tokens_repeating(const std::vector<int>& tokens, std::size_t window = 32);

}  // namespace transcribe_impl

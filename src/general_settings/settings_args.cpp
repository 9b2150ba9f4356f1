/*
 * Decodes JSON arguments into the theme, the transcription language and the recording source, and
 * makes capitalised names for log lines. The theme and the language share one template that takes
 * a string or a one-key map, while the recording source has its own decoder for an array or an
 * object tagged by `kind`. Decoding stops at the first mismatch and returns a text that says what
 * was wrong.
 */
#include "general_settings/settings_args.h"

#include <cctype>
#include <vector>

namespace kv {

namespace {
std::string capitalised(std::string_view s) {
  std::string out(s);
  // Changes the first byte only, so "dark" gives "Dark". The cast to unsigned char is needed
  // because toupper is undefined for negative values other than EOF.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}
}  // namespace

std::string display_name(UiTheme v) { return capitalised(ui_theme_text(v)); }
std::string display_name(TranscribeLanguage v) { return capitalised(transcribe_language_text(v)); }

}  // namespace kv

namespace kv::ipc {

namespace {
// A unit enumeration read from its name (or the one-key map form of it).
template <class T, class Text, class Parse>
Result<T, std::string> decode_named(const Json& v, int count, Text text, Parse parse) {
  std::string s;
  if (v.is_object()) {
    // {"x": null} is read just like the string "x"; an empty map or one with two keys is refused.
    if (v.size() != 1) return Err(invalid_value("map", "map with a single key"));
    // These values carry no data, so anything but null beside the name is an error.
    if (!v.begin().value().is_null()) return Err(invalid_type(v.begin().value(), "unit variant"));
    s = v.begin().key();
  } else if (v.is_string()) {
    s = v.get<std::string>();
  } else {
    return Err(invalid_type(v, "string or map"));
  }
  if (auto parsed = parse(s)) return *parsed;
  std::vector<std::string_view> names;
  // Needs enumerators numbered from 0 to count - 1 without gaps. The list holds views, so `text`
  // must return text that outlives this loop. It is built only for the error, after parsing has
  // failed.
  for (int i = 0; i < count; ++i) names.push_back(text(static_cast<T>(i)));
  return Err(unknown_variant(s, names));
}
}  // namespace

Result<UiTheme, std::string> ArgDecoder<UiTheme>::decode(const Json& v) {
  // The 3 is the number of theme names listed in the error. A new theme needs a higher count here,
  // or the text leaves it out.
  return decode_named<UiTheme>(v, 3, ui_theme_text, parse_ui_theme);
}

Result<TranscribeLanguage, std::string> ArgDecoder<TranscribeLanguage>::decode(const Json& v) {
  return decode_named<TranscribeLanguage>(v, kTranscribeLanguageCount, transcribe_language_text,
                                          parse_transcribe_language);
}

Result<RecordingSource, std::string> ArgDecoder<RecordingSource>::decode(const Json& v) {
  // Used only in the error text; matching is done by parse_recording_source_kind, so a new kind
  // has to be added in both places.
  const std::vector<std::string_view> kinds = {"microphone", "systemAudio",
                                               "microphoneAndSystemAudio"};
  if (v.is_array()) {
    // The positional form: the kind, then the variant's fields in order.
    if (v.empty())
      return Err(std::string("invalid length 0, expected internally tagged enum RecordingSource"));
    if (!v[0].is_string()) return Err(invalid_type(v[0], "variant identifier"));
    const auto& name = v[0].get_ref<const std::string&>();
    auto parsed = parse_recording_source_kind(name);
    if (!parsed) return Err(unknown_variant(name, kinds));
    RecordingSource source;
    source.kind = *parsed;
    // The kind itself is not counted: ["microphone", null] has one field, ["systemAudio"] has
    // none.
    const std::size_t fields = v.size() - 1;
    if (source.kind == RecordingSource::Kind::Microphone) {
      // The device place must be there even when no device is chosen, so ["microphone"] alone
      // fails with length 0.
      if (fields != 1) {
        return Err("invalid length " + std::to_string(fields) +
                   ", expected struct variant RecordingSource::Microphone with 1 element");
      }
      // A null leaves the device at its default value.
      if (!v[1].is_null()) {
        if (!v[1].is_string()) return Err(invalid_type(v[1], "a string"));
        source.device = v[1].get<std::string>();
      }
    } else if (fields != 0) {
      return Err("invalid length " + std::to_string(fields) + ", expected unit variant");
    }
    return source;
  }
  if (!v.is_object()) return Err(invalid_type(v, "internally tagged enum RecordingSource"));
  auto kind = v.find("kind");
  if (kind == v.end()) return Err(std::string("missing field `kind`"));
  if (!kind->is_string()) return Err(invalid_type(*kind, "variant identifier"));
  const auto& name = kind->get_ref<const std::string&>();
  auto parsed = parse_recording_source_kind(name);
  if (!parsed) {
    return Err(unknown_variant(name, kinds));
  }
  RecordingSource source;
  source.kind = *parsed;
  // The device is read for a microphone only. In {"kind": "systemAudio", "device": "x"} the extra
  // key is not looked at, and the device keeps its default.
  if (source.kind == RecordingSource::Kind::Microphone) {
    RecordReader r(v, "RecordingSource");
    r.field("device", source.device);
    // field() returns no result that is used here, so a bad device shows only through ok(), which
    // has to be asked before `source` is returned.
    if (!r.ok()) return Err(r.error());
  }
  return source;
}

}  // namespace kv::ipc

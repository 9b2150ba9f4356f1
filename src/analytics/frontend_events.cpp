/*
 * Parses a frontend event from its name and props into a closed variant, and writes the variant
 * back out as canonical props. Both directions use the same tables of wire values, so what is
 * accepted and what is written cannot drift apart. Since only the typed value passes between the
 * two steps, extra keys and the object form of a value are gone afterwards.
 */
#include "analytics/frontend_events.h"

#include <array>
#include <string_view>
#include <utility>

namespace kv::analytics::frontend {
namespace {

constexpr std::array<std::pair<PermissionRefused, std::string_view>, 2> kPermissions{{
    {PermissionRefused::Microphone, "permission_microphone"},
    {PermissionRefused::Screen, "permission_screen"},
}};
constexpr std::array<std::pair<ExportFormat, std::string_view>, 3> kFormats{{
    {ExportFormat::Srt, "srt"},
    {ExportFormat::Txt, "txt"},
    {ExportFormat::Docx, "docx"},
}};

template <class E, std::size_t N>
std::string_view wire_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, text] : table)
    if (v == value) return text;
  // Both tables list every enumerator, so this is reached only by a value outside them; a new
  // enumerator needs its own row, or it would be written as the first one.
  return table.front().second;
}

// The field's value: a wire value as a string, or {"<wire value>": null}.
template <class E, std::size_t N>
std::optional<E> field_value(const std::array<std::pair<E, std::string_view>, N>& table,
                             const nlohmann::json& props, const char* key) {
  const auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_object() && it->size() == 1 && it->begin().value().is_null()) {
    // {"format": {"srt": null}} gives "srt" here, the same text as the plain string form.
    text = it->begin().key();
  } else {
    return std::nullopt;
  }
  // The match is exact: "SRT" or "srt " finds no row and the event is refused.
  for (const auto& [v, wire] : table)
    if (text == wire) return v;
  return std::nullopt;
}

struct PartsOf {
  std::optional<EventParts> operator()(const RecordingFail& e) const {
    return EventParts{"recording_fail",
                      {{"error_code", std::string(wire_of(kPermissions, e.error_code))}}};
  }
  std::optional<EventParts> operator()(const ResultExport& e) const {
    return EventParts{"result_export", {{"format", std::string(wire_of(kFormats, e.format))}}};
  }
  std::optional<EventParts> operator()(const ResultCopy&) const {
    return EventParts{"result_copy", nlohmann::json::object()};
  }
};

}  // namespace

std::optional<FrontendEvent> frontend_event_from_parts(std::string name, nlohmann::json props) {
  // Comes before the names, so even result_copy, which reads no field, is refused when its props
  // are null or an array.
  if (!props.is_object()) return std::nullopt;
  if (name == "result_copy") return ResultCopy{};
  if (name == "result_export") {
    if (auto f = field_value(kFormats, props, "format")) return ResultExport{*f};
    return std::nullopt;
  }
  if (name == "recording_fail") {
    if (auto p = field_value(kPermissions, props, "error_code")) return RecordingFail{*p};
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<EventParts> frontend_event_parts(const FrontendEvent& event) {
  return std::visit(PartsOf{}, event);
}

}  // namespace kv::analytics::frontend

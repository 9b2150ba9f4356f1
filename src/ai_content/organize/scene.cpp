/*
 * Maps scenes to their names and back, and reads the classification answer through that same
 * table, with Other as the fallback.
 */
#include "ai_content/organize/scene.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "base/bounded_json.h"
#include "base/unicode_text.h"

namespace kv::ai_content {

namespace {
// Indexed by the enumerator's value in both directions, so the order must match Scene exactly.
constexpr std::array<std::string_view, 6> kNames = {"meeting",   "job_interview", "course",
                                                    "interview", "voice_memo",    "other"};
}

std::string_view scene_name(Scene s) { return kNames[static_cast<std::size_t>(s)]; }

std::optional<Scene> scene_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<Scene>(i);
  return std::nullopt;
}

Scene parse_scene(std::string_view answer) {
  const std::size_t open = answer.find('{'), close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open)
    return Scene::Other;
  // The span between the outermost braces is parsed, which skips a code fence around the JSON.
  const auto parsed = parse_json_bounded(answer.substr(open, close + 1 - open));
  if (!parsed || !parsed->is_object()) return Scene::Other;
  const nlohmann::json& doc = *parsed;
  const auto it = doc.find("scene");
  if (it == doc.end() || !it->is_string()) return Scene::Other;
  // Trimming forgives outer white space, not case: " course " gives Course, while "Course" gives
  // Other.
  return scene_from_str(trim_unicode_white_space(it->get_ref<const std::string&>()))
      .value_or(Scene::Other);
}

}  // namespace kv::ai_content

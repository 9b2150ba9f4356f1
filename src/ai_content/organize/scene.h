// The kind of recording the classification round chose, which decides the
// scene document the frontend offers. Reading the model's answer never fails:
// whatever cannot be understood is Other.
//
//   Scene s = parse_scene("```json\n{\"reason\":\"…\",\"scene\":\"meeting\"}\n```");  // Meeting
//   scene_name(s) == "meeting"
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::ai_content {

enum class Scene : std::uint8_t { Meeting, JobInterview, Course, Interview, VoiceMemo, Other };

std::string_view scene_name(Scene s);  // "meeting", "job_interview", ...
// The exact, case-sensitive name; anything else is none.
std::optional<Scene> scene_from_str(std::string_view text);
// The "scene" of the JSON span from the first "{" to the last "}", trimmed;
// Other when anything is missing or unknown.
Scene parse_scene(std::string_view answer);

}  // namespace kv::ai_content
